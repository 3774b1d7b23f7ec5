// The main window's name on a real X server (Xvfb): the window of the scene,
// adopted by the window keeping, carries the app's name where task bars,
// window switchers and `xdotool search --name` read it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/services/settings_store.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/main_window_scene.h"
#include "app/ui/shell/system_scheme.h"
#include "app/ui/shell/x11_connection.h"
#include "tests/app/ui/fake_warp_controller.h"

Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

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

TEST(WindowTitleTest, TheAdoptedMainWindowCarriesTheAppsName) {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    GTEST_SKIP() << "no X server could be started; the window's name is not tested";
  test::FakeWarpController controller;
  app::MemorySettingsStore store;
  UiSettings settings{store};
  InAppNotifications notifications;
  SystemScheme scheme;
  MainWindowScene scene{&controller, settings, notifications, scheme};
  scene.open();
  QQuickWindow* window = scene.window();
  ASSERT_NE(window, nullptr) << scene.errorString().toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QTRY_VERIFY(WindowCloseHider::installedOn(window));
  // Every later show keeps it so.
  scene.open();
  QTest::qWait(50);

  const auto id = xcb_window_t(window->winId());
  EXPECT_EQ(window->title(), "Ostrel");
  EXPECT_EQ(serverName(id, "_NET_WM_NAME"), "Ostrel");
  EXPECT_EQ(serverName(id, "WM_NAME"), "Ostrel");
  WindowCloseHider::clear(window);
}

}  // namespace
}  // namespace ostrel::ui
