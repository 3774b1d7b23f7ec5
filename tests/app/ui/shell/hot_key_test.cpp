// Option+M under a real X server (Xvfb), pressed with xdotool: the grab, the
// combinations that are not the hot key, a grab refused because another
// client holds the key, and the toggle of the main window.
#include "app/ui/shell/global_hot_key.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/shell/app_delegate.h"
#include "tests/app/ui/shell/shell_test_support.h"

namespace ostrel::ui {
namespace {

class HotKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "no X server could be started (platform " << QGuiApplication::platformName().toStdString()
                   << "); the hot key is not tested";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is missing";
  }

  static void press(const QString& keys) { test::pressKeys(keys); }
  // Lets a press that should not count arrive, if it were to.
  static void settle() { QTest::qWait(200); }
};

TEST_F(HotKeyTest, AltMIsTheHotKeyAndOtherCombinationsAreNot) {
  GlobalHotKey hotKey;
  int presses = 0;
  hotKey.install([&presses] { ++presses; });
  ASSERT_TRUE(hotKey.registered());

  press("alt+m");
  QTRY_COMPARE(presses, 1);
  for (const char* other : {"alt+shift+m", "ctrl+m", "super+m", "m", "alt+n"}) {
    press(other);
    settle();
    EXPECT_EQ(presses, 1) << other;
  }
  // CapsLock on: still the hot key.
  press("Caps_Lock");
  press("alt+m");
  press("Caps_Lock");
  QTRY_COMPARE(presses, 2);

  hotKey.install([&presses] { presses += 100; });  // installed already: nothing changes
  press("alt+m");
  QTRY_COMPARE(presses, 3);

  hotKey.uninstall();
  EXPECT_FALSE(hotKey.installed());
  press("alt+m");
  settle();
  EXPECT_EQ(presses, 3);
  hotKey.uninstall();  // twice: nothing

  hotKey.install([&presses] { ++presses; });  // a new install grabs again
  press("alt+m");
  QTRY_COMPARE(presses, 4);
  hotKey.uninstall();
}

QStringList warnings;
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) warnings << text;
}

TEST_F(HotKeyTest, AKeyHeldByAnotherClientLeavesOneLogLine) {
  // Another client, on its own connection, holds Alt+M.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // The keycode of M in Xvfb's default map.
  const xcb_keycode_t m = 58;
  free(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, GlobalHotKey::kModifierAlt, m,
                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));

  warnings.clear();
  QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
  GlobalHotKey hotKey;
  int presses = 0;
  hotKey.install([&presses] { ++presses; });
  qInstallMessageHandler(previous);

  EXPECT_TRUE(hotKey.installed());
  EXPECT_FALSE(hotKey.registered());
  EXPECT_EQ(warnings, QStringList{"Ostrel: RegisterEventHotKey(Option+M) failed: 10"});  // BadAccess
  hotKey.install([&presses] { ++presses; });  // never tried again
  EXPECT_EQ(warnings.size(), 1);
  xcb_disconnect(other);

  press("alt+m");
  settle();
  EXPECT_EQ(presses, 0);
  hotKey.uninstall();
}

TEST_F(HotKeyTest, HotKeyHidesTheFocusedMainWindowAndBringsItBack) {
  QQuickWindow window;
  auto* content = new QQuickItem(window.contentItem());
  content->setSize({800, 620});
  window.resize(800, 620);
  window.show();
  window.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTRY_VERIFY(window.isActive());

  InAppNotifications notifications;
  GlobalHotKey hotKey;
  AppDelegate delegate(notifications, hotKey, {});
  hotKey.install([&delegate] { delegate.toggleMainWindow(); });
  press("alt+m");
  QTRY_VERIFY(!window.isVisible());
  press("alt+m");
  QTRY_VERIFY(window.isVisible());
  QTRY_VERIFY(window.isActive());
  hotKey.uninstall();
}

}  // namespace
}  // namespace ostrel::ui
