// Qt's own connection to the X server, for the few X11 requests Qt does not
// make itself; null on another platform (offscreen, Wayland).
#pragma once

#include <xcb/xcb.h>

namespace ostrel::ui {

xcb_connection_t* qtXcbConnection();

}  // namespace ostrel::ui
