#include "app/ui/shell/menu_bar_item.h"

#include <QGuiApplication>
#include <QPalette>

#include "app/ui/kit/system_colors.h"
#include "app/ui/shell/scene_presenter.h"
#include "app/ui/shell/symbol_icon.h"
#include "app/ui/shell/system_scheme.h"

namespace ostrel::ui {

namespace {

// The bar follows the desktop's scheme, not the app's theme.
QColor labelColor(LabelColor role) {
  bool dark = desktopIsDark();
  switch (role) {
    case LabelColor::primary:
      return kit::SystemColors::primary(dark);
    case LabelColor::orange:
      return kit::SystemColors::orange(dark);
    case LabelColor::secondary:
      break;
  }
  return kit::SystemColors::secondary(dark);
}

}  // namespace

MenuBarItem::MenuBarItem(ControllerPort& controller, MenuBarContent& content, QObject* parent)
    : QObject(parent), controller_(controller) {
  tray_.setContextMenu(content.menu());
  tray_.setToolTip(QStringLiteral("Ostrel"));
  connect(&controller_, &ControllerPort::phaseChanged, this, &MenuBarItem::updateIcon);
  // A left click opens the same menu as a right click, as a menu-bar item does.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && tray_.contextMenu()) tray_.contextMenu()->popup(QCursor::pos());
  });
  updateIcon();
  tray_.show();
}

void MenuBarItem::updateIcon() {
  MenuBarIcon icon = ScenePresenter::menuBarIcon(controller_.phase());
  symbol_ = QString::fromStdString(icon.symbol);
  tray_.setIcon(symbolIcon(symbol_, labelColor(icon.color), 22));
}

}  // namespace ostrel::ui
