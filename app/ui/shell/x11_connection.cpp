/*
 * Gets Qt's xcb connection through the X11 native interface; null when no GUI application exists
 * or Qt runs on another platform.
 */
#include "app/ui/shell/x11_connection.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

namespace ostrel::ui {

xcb_connection_t* qtXcbConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

}  // namespace ostrel::ui
