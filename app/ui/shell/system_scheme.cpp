#include "app/ui/shell/system_scheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "app/ui/bridge/ui_settings.h"

namespace ostrel::ui {

bool desktopIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

SystemSchemeWatcher::SystemSchemeWatcher(UiSettings& settings, QObject* parent) : QObject(parent), settings_(settings) {
  settings_.setSystemDark(desktopIsDark());
  QCoreApplication::instance()->installEventFilter(this);
}

bool SystemSchemeWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    settings_.setSystemDark(desktopIsDark());
  return false;
}

}  // namespace ostrel::ui
