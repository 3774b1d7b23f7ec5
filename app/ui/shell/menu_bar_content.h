// The menu-bar menu as a Widgets QMenu: rebuilt from MenuBarPresenter's model
// whenever the controller publishes a change, a view setting changes or the
// menu is about to show (so the traffic figures are fresh). Its actions call
// the controller, write the two settings, show the main window or quit.
#pragma once

#include <QMenu>
#include <QObject>
#include <QShortcut>
#include <QStyle>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <vector>

#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/menu_bar_presenter.h"

namespace ostrel::app {
class NetworkTrafficMonitor;
}

namespace ostrel::ui {

class InAppNotifications;
class UiSettings;

class MenuBarContent : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> openMainWindow;  // opens the window scene
    std::function<void()> quit;            // asks the application to end
  };

  static constexpr int kAppRulesDelayMs = 100;

  MenuBarContent(ControllerPort& controller, UiSettings& settings, app::NetworkTrafficMonitor& traffic,
                 InAppNotifications& notifications, Hooks hooks, QObject* parent = nullptr);
  ~MenuBarContent() override;

  QMenu* menu() const { return menu_.get(); }
  MenuBarState state() const;
  // Builds the menu from the current state at once.
  void rebuild();
  // Binds the menu's key equivalents to the main window too, so that they
  // work while it has the focus; the window must outlive this object.
  void bindKeys(QQuickWindow* window);

 private:
  void scheduleRebuild();
  void addItems(QMenu* menu, const std::vector<MenuItem>& items);
  void run(const MenuItem& item);
  void bindMenuKeys();
  // A key equivalent pressed: the item's action, when the item is enabled now.
  void runKey(MenuAction action);
  Q_SLOT void onKey();

  ControllerPort& controller_;
  UiSettings& settings_;
  app::NetworkTrafficMonitor& traffic_;
  InAppNotifications& notifications_;
  Hooks hooks_;
  // Before the menus, which use it until they go.
  std::unique_ptr<QStyle> style_;
  std::unique_ptr<QMenu> menu_;
  // After the menu and before the windows they are bound to.
  std::vector<std::unique_ptr<QObject>> keys_;
  bool rebuildPending_ = false;
};

// "&" is the mnemonic marker in a QAction's text.
QString menuText(const std::string& title);

}  // namespace ostrel::ui
