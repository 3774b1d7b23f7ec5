// The application's life: at launch the fonts, the hot key and the main
// window; a reopen (a second launch) brings the main window back; closing
// the last window keeps the app running behind its menu-bar item; quitting
// removes the hot key and runs the quit steps.
#pragma once

#include <QObject>

#include <functional>

namespace ostrel::ui {

class GlobalHotKey;
class InAppNotifications;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  AppDelegate(InAppNotifications& notifications, GlobalHotKey& hotKey, std::function<void()> quitSteps,
              QObject* parent = nullptr);

  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // Always answers true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationWillTerminate();

  // The hot key's action.
  void toggleMainWindow();

 private:
  InAppNotifications& notifications_;
  GlobalHotKey& hotKey_;
  std::function<void()> quitSteps_;
  bool terminated_ = false;
};

}  // namespace ostrel::ui
