#include "app/ui/shell/window_title.h"

#include <xcb/xproto.h>

#include <cstdlib>
#include <cstring>

#include "app/ui/shell/x11_connection.h"

namespace ostrel::ui {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

}  // namespace

void clearWindowTitle(QWindow* window) {
  if (!window) return;
  window->setTitle(QString());
  xcb_connection_t* c = qtXcbConnection();
  // Only a window that exists on the server has names there; Qt names it anew when it creates it.
  if (!c || !window->handle()) return;
  auto id = static_cast<xcb_window_t>(window->winId());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_atom_t netName = atom(c, "_NET_WM_NAME");
  xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netName, utf8, 8, 0, nullptr);
  xcb_flush(c);
}

}  // namespace ostrel::ui
