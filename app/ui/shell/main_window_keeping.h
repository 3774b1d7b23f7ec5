// The keeping of the one main window: which of the application's windows is
// the main one, showing and toggling it, and closing that only hides it.
//
// The candidates are the application's top-level windows in Qt's order,
// without panels (tool windows, dialogs), menus and tool tips (which stand at
// the status-bar level here), windows without content and windows under
// 200 x 200; visible ones first, then the larger. The rule itself is pure
// (mainWindowOrder) so that it is tested on plain facts.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::ui {

class InAppNotifications;

inline constexpr int kStatusBarWindowLevel = 25;

struct WindowFacts {
  bool isPanel = false;
  std::string className;
  int level = 0;
  bool hasContent = true;
  double width = 0;
  double height = 0;
  bool visible = false;
};

// Indices of the candidates, the main window first.
std::vector<size_t> mainWindowOrder(const std::vector<WindowFacts>& windows);

WindowFacts factsOf(const QWindow& window);

namespace MainWindows {

// The candidate windows, the main one first.
std::vector<QWindow*> candidates();
// Fronts the main window and really closes every other candidate; false when
// there is none.
bool showExistingMainWindow();
// Hides the app when the main window is visible and focused; otherwise shows
// it, and asks the main window's content to open it when there is none.
void toggleMainWindow(InAppNotifications& notifications);
// Shows the window, raises it and gives it the focus.
void front(QWindow* window);
// Shows the main window, or opens the window scene when there is none.
void showOrOpen(const std::function<void()>& openScene);

}  // namespace MainWindows

// Turns a close of the main window (its close button, the window manager)
// into hiding: the window, its content and the views' state stay alive.
class WindowCloseHider : public QObject {
  Q_OBJECT

 public:
  // Adopts the window once (as its hider, and fronts it). Its title stays,
  // title bar or not: task bars and window switchers name the window by it.
  static void install(QWindow* window);
  // Removes the hider, so that the next close really closes the window.
  static void clear(QWindow* window);
  static bool installedOn(const QWindow* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit WindowCloseHider(QWindow* window);
};

}  // namespace ostrel::ui
