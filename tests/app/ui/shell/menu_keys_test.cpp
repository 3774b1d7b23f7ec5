// The menu's key equivalents under a real X server (Xvfb), pressed with
// xdotool: Ctrl+Shift+C, Ctrl+O and Ctrl+Q act in the focused main window
// (with its real QML content) and in the open menu, and the connect key
// does nothing while its item is disabled.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app/services/settings_store.h"
#include "app/services/traffic_monitor.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/main_window_scene.h"
#include "app/ui/shell/menu_bar_content.h"
#include "app/ui/shell/system_scheme.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/shell/shell_test_support.h"

Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

namespace ostrel::ui {
namespace {

// QtTest's QTRY macros do not fail a gtest case: wait with a bound instead.
bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 3000); }

// The app's main window with its content and the menu, its keys bound to the
// window as the app binds them.
struct KeysFixture {
  test::FakeWarpController controller;
  ControllerPort port{&controller};
  app::MemorySettingsStore store;
  UiSettings settings{store};
  InAppNotifications notifications;
  SystemScheme scheme;
  std::unique_ptr<app::NetworkTrafficMonitor> traffic = test::quietMonitor();
  MainWindowScene scene{&controller, settings, notifications, scheme};
  int quits = 0;
  MenuBarContent menu{port, settings, *traffic, notifications,
                      MenuBarContent::Hooks{[this] { scene.open(); }, [this] { ++quits; }}};

  QQuickWindow* focusedWindow() {
    scene.open();
    QQuickWindow* window = scene.window();
    if (!window || !QTest::qWaitForWindowExposed(window)) return nullptr;
    window->requestActivate();
    return QTest::qWaitForWindowActive(window) ? window : nullptr;
  }
  bool openMenu() {
    menu.menu()->popup(QPoint(40, 40));
    return QTest::qWaitForWindowExposed(menu.menu()->windowHandle()) && QTest::qWaitFor([this] {
             return QGuiApplication::focusWindow() == menu.menu()->windowHandle();
           });
  }
};

class MenuKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "no X server could be started (platform " << QGuiApplication::platformName().toStdString()
                   << "); the keys are not tested";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is missing";
  }
};

TEST_F(MenuKeysTest, KeysActInTheFocusedMainWindow) {
  KeysFixture f;
  QQuickWindow* window = f.focusedWindow();
  ASSERT_NE(window, nullptr) << f.scene.errorString().toStdString();
  f.menu.bindKeys(window);

  test::pressKeys("ctrl+shift+c");
  EXPECT_TRUE(eventually([&] { return f.controller.calls.count("toggle") == 1; })) << f.controller.calls.join(',').toStdString();
  test::pressKeys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return f.quits == 1; }));
  test::pressKeys("ctrl+o");
  QTest::qWait(200);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isActive());

  // While stopping the connect item is disabled, and so is its key.
  f.controller.phase = 5;
  emit f.controller.phaseChanged();
  test::pressKeys("ctrl+shift+c");
  QTest::qWait(200);
  EXPECT_EQ(f.controller.calls.count("toggle"), 1);
}

TEST_F(MenuKeysTest, KeysActInTheOpenMenuAndCloseIt) {
  KeysFixture f;
  QQuickWindow* window = f.focusedWindow();
  ASSERT_NE(window, nullptr) << f.scene.errorString().toStdString();
  f.menu.bindKeys(window);
  window->hide();

  ASSERT_TRUE(f.openMenu());
  test::pressKeys("ctrl+o");
  EXPECT_TRUE(eventually([&] { return window->isVisible(); }));
  EXPECT_FALSE(f.menu.menu()->isVisible());

  ASSERT_TRUE(f.openMenu());
  test::pressKeys("ctrl+shift+c");
  EXPECT_TRUE(eventually([&] { return f.controller.calls.count("toggle") == 1; })) << f.controller.calls.join(',').toStdString();
  EXPECT_FALSE(f.menu.menu()->isVisible());

  ASSERT_TRUE(f.openMenu());
  test::pressKeys("ctrl+q");
  EXPECT_TRUE(eventually([&] { return f.quits == 1; }));
  // Each key acted once: the window's binding did not fire as well.
  EXPECT_EQ(f.controller.calls.count("toggle"), 1);
}

}  // namespace
}  // namespace ostrel::ui
