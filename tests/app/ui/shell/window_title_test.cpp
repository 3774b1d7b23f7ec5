// The main window's title on a real X server (Xvfb): the window keeping clears
// it, and the window manager finds no name to show, not even the app's.
#include "app/ui/shell/main_window_keeping.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ui/shell/x11_connection.h"

namespace ostrel::ui {
namespace {

// The window's name as the server holds it under the property.
std::string serverName(xcb_window_t window, const char* property) {
  xcb_connection_t* c = qtXcbConnection();
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(property)), property), nullptr);
  if (!a) return "<no atom>";
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::free(a);
  if (!reply) return "<no reply>";
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    size_t(xcb_get_property_value_length(reply)));
  std::free(reply);
  return value;
}

TEST(WindowTitleTest, TheAdoptedMainWindowShowsNoTitle) {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    GTEST_SKIP() << "no X server could be started; the title bar is not tested";
  QGuiApplication::setApplicationName(QStringLiteral("Ostrel"));
  QQuickWindow window;
  QQuickItem content(window.contentItem());
  window.setTitle(QStringLiteral("Ostrel"));
  window.resize(400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto id = xcb_window_t(window.winId());
  ASSERT_EQ(serverName(id, "_NET_WM_NAME"), "Ostrel");

  WindowCloseHider::install(&window);
  EXPECT_EQ(window.title(), QString());
  EXPECT_EQ(serverName(id, "_NET_WM_NAME"), "");
  EXPECT_EQ(serverName(id, "WM_NAME"), "");
  // Every later install (each update of the content) keeps it so.
  WindowCloseHider::install(&window);
  EXPECT_EQ(serverName(id, "_NET_WM_NAME"), "");
  WindowCloseHider::clear(&window);
}

}  // namespace
}  // namespace ostrel::ui
