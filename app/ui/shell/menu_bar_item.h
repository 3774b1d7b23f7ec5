// The menu-bar item: a tray icon whose symbol and colour follow the
// controller's phase, with the menu-bar menu as its menu. Without a tray host
// the icon cannot show; the window, the hot key and a second launch still
// reach the app.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/menu_bar_content.h"

namespace ostrel::ui {

class MenuBarItem : public QObject {
  Q_OBJECT

 public:
  MenuBarItem(ControllerPort& controller, MenuBarContent& content, QObject* parent = nullptr);

  // The symbol the icon shows now.
  QString symbol() const { return symbol_; }
  QSystemTrayIcon& tray() { return tray_; }
  // Draws the icon again, as after a change of the desktop's scheme.
  void updateIcon();

 private:

  ControllerPort& controller_;
  QSystemTrayIcon tray_;
  QString symbol_;
};

}  // namespace ostrel::ui
