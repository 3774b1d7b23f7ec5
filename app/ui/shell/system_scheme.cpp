/*
 * Reads darkness once at construction and again on each application palette change, emitting
 * changed only when it flips.
 */
#include "app/ui/shell/system_scheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace ostrel::ui {

// Lightness runs 0 to 255; a window colour below 128 counts as dark.
bool desktopIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

SystemScheme::SystemScheme(QObject* parent) : QObject(parent), dark_(desktopIsDark()) {
  QCoreApplication::instance()->installEventFilter(this);
}

void SystemScheme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  emit changed();
}

bool SystemScheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    setDark(desktopIsDark());
  // Returning false lets every event go on to its usual handling.
  return false;
}

}  // namespace ostrel::ui
