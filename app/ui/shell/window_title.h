// Clearing a window's title. Qt's X11 backend gives a window with an empty
// title the application's name, so the window manager's title bar would still
// read "Ostrel"; the names are emptied on the X server as well.
#pragma once

#include <QWindow>

namespace ostrel::ui {

void clearWindowTitle(QWindow* window);

}  // namespace ostrel::ui
