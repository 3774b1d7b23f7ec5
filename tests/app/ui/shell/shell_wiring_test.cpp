// The shell's wiring against the stand-in controller, offscreen: the menu's
// actions and rebuilds, the keeping of the real main window with its QML
// content, the in-app notifications and the single instance over a real
// local socket.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QMenu>
#include <QLocalSocket>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include "app/services/settings_store.h"
#include "common/unique_fd.h"
#include "app/services/traffic_monitor.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/shell/app_delegate.h"
#include "app/ui/shell/controller_port.h"
#include "app/ui/shell/global_hot_key.h"
#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/main_window_scene.h"
#include "app/ui/shell/menu_bar_content.h"
#include "app/ui/shell/menu_bar_item.h"
#include "app/ui/shell/ostrel_app.h"
#include "app/ui/shell/single_instance.h"
#include "app/ui/shell/system_scheme.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/shell/shell_test_support.h"

// Q_IMPORT_QML_PLUGIN registers the statically linked QML plugins so the real main-window content
// can load in this test binary.
Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

namespace ostrel::ui {
namespace {

using test::FakeWarpController;

using test::quietMonitor;

// No window of an earlier case may count as a candidate in the next.
void closeAllWindows() {
  // Top-level windows outlive a case, so without this loop a window left by one case would be
  // counted among the candidates of the next.
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    // Clearing the hider first lets close() really close a window that would otherwise only hide
    // and stay a candidate.
    WindowCloseHider::clear(w);
    w->close();
  }
}

// Members are built in declaration order, and each one takes earlier ones: the port wraps the
// controller, the settings wrap the store, and the menu takes all of them, so the declaration
// order must stay as it is.
struct MenuFixture {
  FakeWarpController controller;
  ControllerPort port{&controller};
  app::MemorySettingsStore store;
  UiSettings settings{store};
  std::unique_ptr<app::NetworkTrafficMonitor> traffic = quietMonitor();
  InAppNotifications notifications;
  int opened = 0;
  int quits = 0;
  // The first hook runs when the menu asks for the main window and the second when it quits; here
  // each one only counts, so the tests can see how often they ran.
  MenuBarContent menu{port, settings, *traffic, notifications,
                      MenuBarContent::Hooks{[this] { ++opened; }, [this] { ++quits; }}};

  // findChild searches the whole tree under the menu, submenus included, and gives null when the
  // current menu has no action of that name, such as recheckConflicts while connected.
  QAction* action(const QString& name) const { return menu.menu()->findChild<QAction*>(name); }
  QStringList texts() const {
    QStringList out;
    // Separators become "--" so a whole menu can be compared as one list of strings.
    for (QAction* a : menu.menu()->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
  }
  // Both properties are set before either signal goes out, so a listener woken by the first
  // already sees both new values.
  void publishPhase(int phase, bool connected) {
    controller.phase = phase;
    controller.isConnected = connected;
    emit controller.phaseChanged();
    emit controller.isConnectedChanged();
  }
};

TEST(ShellWiringTest, MenuFollowsTheControllerAndTheSettings) {
  MenuFixture f;
  EXPECT_EQ(f.texts(), (QStringList{"Ostrel · Disconnected", "--", "Connect", "Show Main Window",
                                    "Per-App Rules && Launch", "Recheck Conflicts", "--", "Language",
                                    "Theme Appearance", "--", "Quit Ostrel"}));
  EXPECT_EQ(f.action("menu.toggle")->shortcut(), QKeySequence("Ctrl+Shift+C"));
  EXPECT_EQ(f.action("menu.quit")->shortcut(), QKeySequence("Ctrl+Q"));

  // Phase 5 is stopping, as the expected "Disconnecting" title shows.
  f.publishPhase(5, false);  // stopping
  // The menu may rebuild after the signal, so the wait retries; a missing action counts as
  // enabled, which keeps the wait going until the rebuilt action appears.
  QTRY_COMPARE(f.action("menu.toggle") ? f.action("menu.toggle")->isEnabled() : true, false);
  EXPECT_EQ(f.texts().mid(0, 2), (QStringList{"Ostrel · Disconnecting", "Cleaning up…"}));

  f.controller.exitIp = "104.28.0.9";
  f.controller.exitLoc = "US";
  f.controller.exitColo = "SJC";
  f.publishPhase(3, true);  // connected
  QTRY_COMPARE(f.texts().value(0), QStringLiteral("Ostrel · Connected"));
  // While connected, two entries follow the title: the exit as "ip · location/colo" and the rates,
  // which stay at 0 B/s because the quiet monitor never samples.
  EXPECT_EQ(f.texts().mid(1, 3), (QStringList{"104.28.0.9 · US/SJC", "↓ 0 B/s   ↑ 0 B/s", "--"}));
  EXPECT_EQ(f.action("menu.toggle")->text(), "Disconnect");
  EXPECT_EQ(f.action("menu.recheckConflicts"), nullptr);

  f.settings.setUiLanguage("zh");  // written elsewhere (the window's chips)
  // Only the settings change here, not a menu action, yet the menu rebuilds in Chinese; a missing
  // action reads as an empty string so the wait continues.
  QTRY_COMPARE(f.action("menu.toggle") ? f.action("menu.toggle")->text() : QString(), QStringLiteral("断开连接"));
}

TEST(ShellWiringTest, MenuBarIconFollowsThePhase) {
  MenuFixture f;
  MenuBarItem item(f.port, f.menu);
  EXPECT_EQ(item.symbol(), "shield");
  EXPECT_EQ(item.tray().contextMenu(), f.menu.menu());
  f.publishPhase(6, false);
  EXPECT_EQ(item.symbol(), "exclamationmark.shield");
  EXPECT_FALSE(item.tray().icon().isNull());
  f.publishPhase(3, true);
  EXPECT_EQ(item.symbol(), "checkmark.shield.fill");
}

TEST(ShellWiringTest, MenuActionsReachTheControllerAndTheSettings) {
  MenuFixture f;
  f.action("menu.toggle")->trigger();
  f.action("menu.recheckConflicts")->trigger();
  EXPECT_EQ(f.controller.calls, (QStringList{"toggle", "refreshConflicts"}));

  QAction* chinese = f.action("menu.language.zh");
  ASSERT_NE(chinese, nullptr);
  EXPECT_FALSE(chinese->isChecked());
  EXPECT_TRUE(f.action("menu.language.en")->isChecked());
  chinese->trigger();
  EXPECT_EQ(f.store.string("ui_language"), "zh");
  // The controller is asked to relocalize only after the store holds the new language.
  EXPECT_EQ(f.controller.calls.last(), "relocalizeVisibleCopy");  // after the write

  f.action("menu.theme.dark")->trigger();
  EXPECT_EQ(f.store.string("ostrel_ui_theme"), "dark");
  // The rebuilt menu marks the new theme alone.
  QTRY_VERIFY(f.action("menu.theme.system") && !f.action("menu.theme.system")->isChecked());
  EXPECT_TRUE(f.action("menu.theme.dark")->isChecked());
  // Still three calls: toggle, refreshConflicts and relocalizeVisibleCopy.
  EXPECT_EQ(f.controller.calls.size(), 3);  // a theme is no controller matter

  f.action("menu.quit")->trigger();
  EXPECT_EQ(f.quits, 1);
}

// Ink in the trailing end of an entry of a drawn menu, where its title is followed by a mark.
int trailingInk(const QImage& menu, const QRect& entry) {
  // The region is 24 pixels wide, ending 4 pixels before the entry's right edge and inset 2 pixels
  // at top and bottom. The background is sampled 2 pixels in from the right at mid-height, and a
  // pixel counts when its gray differs by more than 60: with a background of 240, a gray of 170
  // counts and 190 does not.
  const QRect end(entry.right() - 28, entry.top() + 2, 24, entry.height() - 4);
  const QRgb background = menu.pixel(entry.right() - 2, entry.center().y());
  int ink = 0;
  for (int y = end.top(); y <= end.bottom(); ++y)
    for (int x = end.left(); x <= end.right(); ++x)
      if (qGray(menu.pixel(x, y)) < qGray(background) - 60 || qGray(menu.pixel(x, y)) > qGray(background) + 60) ++ink;
  return ink;
}

// Ink in the leading end of an entry, where Qt's styles draw a check box.
int leadingInk(const QImage& menu, const QRect& entry) {
  // Same background sample and threshold as trailingInk, over the 25 columns from left+2 to
  // left+26.
  const QRgb background = menu.pixel(entry.right() - 2, entry.center().y());
  int ink = 0;
  for (int y = entry.top() + 2; y <= entry.bottom() - 2; ++y)
    for (int x = entry.left() + 2; x <= entry.left() + 26; ++x)
      if (qAbs(qGray(menu.pixel(x, y)) - qGray(background)) > 60) ++ink;
  return ink;
}

TEST(ShellWiringTest, LanguageSubmenuShowsTheCheckmarkAfterTheChosenLanguageOnly) {
  MenuFixture f;
  for (const char* chosen : {"en", "zh"}) {
    SCOPED_TRACE(chosen);
    f.settings.setUiLanguage(chosen);
    // The rebuild makes the submenu reflect the language just written.
    f.menu.rebuild();
    QMenu* languages = nullptr;
    // The submenu holding the English action is the language list; if several match, the last one
    // found is used.
    for (QMenu* sub : f.menu.menu()->findChildren<QMenu*>())
      if (sub->actions().contains(f.action("menu.language.en"))) languages = sub;
    ASSERT_TRUE(languages);
    // Polishing and sizing before the grab make actionGeometry match the rendered image.
    languages->ensurePolished();
    languages->adjustSize();
    const QImage drawn = languages->grab().toImage();
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(language);
      QAction* entry = f.action(QStringLiteral("menu.language.") + language);
      ASSERT_TRUE(entry);
      const QRect geometry = languages->actionGeometry(entry);
      EXPECT_EQ(leadingInk(drawn, geometry), 0);  // no check box before the title
      // More than 8 differing pixels at the chosen entry's end counts as a drawn checkmark; the
      // other entry must have none.
      if (std::string(language) == chosen)
        EXPECT_GT(trailingInk(drawn, geometry), 8);
      else
        EXPECT_EQ(trailingInk(drawn, geometry), 0);
    }
  }
}

TEST(ShellWiringTest, ThemeSubmenuShowsTheCheckmarkAfterTheChosenThemeOnly) {
  MenuFixture f;
  f.settings.setTheme("light");
  f.menu.rebuild();
  QMenu* themes = nullptr;
  for (QMenu* sub : f.menu.menu()->findChildren<QMenu*>())
    if (sub->actions().contains(f.action("menu.theme.light"))) themes = sub;
  ASSERT_TRUE(themes);
  themes->ensurePolished();
  themes->adjustSize();
  const QImage drawn = themes->grab().toImage();
  for (const char* theme : {"system", "light", "dark"}) {
    QAction* entry = f.action(QStringLiteral("menu.theme.") + theme);
    SCOPED_TRACE(theme);
    ASSERT_TRUE(entry);
    // Theme entries carry an icon yet still no leading check box; the mark sits only at the
    // trailing end.
    EXPECT_FALSE(entry->icon().isNull());  // the theme's own symbol before the title
    const bool chosen = std::string(theme) == "light";
    EXPECT_EQ(entry->isChecked(), chosen);
    const int ink = trailingInk(drawn, themes->actionGeometry(entry));
    if (chosen)
      EXPECT_GT(ink, 8);
    else
      EXPECT_EQ(ink, 0);
  }
}

TEST(ShellWiringTest, ShowItemsOpenTheSceneWhenThereIsNoWindowAndRulesFollow) {
  // With no window left, the show items have nothing to raise and must go through the open hook.
  closeAllWindows();
  MenuFixture f;
  QSignalSpy posted(&f.notifications, &InAppNotifications::posted);
  f.action("menu.showMainWindow")->trigger();
  EXPECT_EQ(f.opened, 1);
  EXPECT_EQ(posted.count(), 0);

  f.action("menu.showAppRules")->trigger();
  EXPECT_EQ(f.opened, 2);
  // The rules request is posted only later, once the newly opened window has had a turn of the
  // event loop; QTRY then spins that loop.
  EXPECT_EQ(posted.count(), 0);  // only after the window had its moment
  QTRY_COMPARE(posted.count(), 1);
  // The first argument of the posted signal names the request.
  EXPECT_EQ(posted.at(0).at(0).toString(), QString(kShowAppRules));
}

// A plain window with content, sized as asked.
std::unique_ptr<QQuickWindow> contentWindow(int w, int h) {
  // The inner item gives the window content, and it is owned by the content item as its Qt parent.
  auto window = std::make_unique<QQuickWindow>();
  auto* item = new QQuickItem(window->contentItem());
  item->setSize(QSizeF(w, h));
  window->resize(w, h);
  return window;
}

TEST(ShellWiringTest, ShowKeepsTheVisibleCandidateAndReallyClosesTheOther) {
  closeAllWindows();
  // At 150 wide it stays below the 200-pixel minimum.
  auto small = contentWindow(150, 600);  // never a candidate
  auto hidden = contentWindow(900, 700);
  auto visible = contentWindow(400, 400);
  small->show();
  visible->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(visible.get()));
  // The hider is installed on the window that will lose, so the test shows that keeping one window
  // really closes the other despite its hider.
  WindowCloseHider::install(hidden.get());  // its hider must not save it
  QTRY_VERIFY(hidden->isVisible());
  hidden->hide();

  // The visible window comes first although the hidden one is larger.
  ASSERT_EQ(MainWindows::candidates(), (std::vector<QWindow*>{visible.get(), hidden.get()}));
  EXPECT_TRUE(MainWindows::showExistingMainWindow());
  EXPECT_TRUE(visible->isVisible());
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_FALSE(WindowCloseHider::installedOn(hidden.get()));
  EXPECT_TRUE(small->isVisible());
  // The closed window still exists as an object, so it remains in the candidate list.
  EXPECT_EQ(MainWindows::candidates(), (std::vector<QWindow*>{visible.get(), hidden.get()}));
}

struct SceneFixture {
  FakeWarpController controller;
  app::MemorySettingsStore store;
  UiSettings settings{store};
  InAppNotifications notifications;
  SystemScheme scheme;
  MainWindowScene scene{&controller, settings, notifications, scheme};
};

TEST(ShellWiringTest, MainWindowHostsTheRootViewAndHidesOnClose) {
  closeAllWindows();
  SceneFixture f;
  // The window is created only by open(), not with the scene.
  EXPECT_EQ(f.scene.window(), nullptr);
  f.scene.open();
  ASSERT_NE(f.scene.window(), nullptr) << f.scene.errorString().toStdString();
  QQuickWindow* window = f.scene.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The hider may be installed only after the window is exposed, so the check waits for it.
  QTRY_VERIFY(WindowCloseHider::installedOn(window));
  EXPECT_EQ(window->title(), "Ostrel");
  EXPECT_EQ(f.scene.content()->property("controller").value<QObject*>(), &f.controller);
  EXPECT_EQ(f.scene.content()->property("settings").value<QObject*>(), &f.settings);
  EXPECT_EQ(f.scene.content()->property("notifications").value<QObject*>(), &f.notifications);
  QSize content(qRound(f.scene.content()->implicitWidth()), qRound(f.scene.content()->implicitHeight()));
  // The window takes the content's implicit size, rounded, and min equal to max fixes that size.
  EXPECT_EQ(window->size(), content);
  EXPECT_EQ(window->minimumSize(), window->maximumSize());

  QQuickItem* root = f.scene.content();
  window->close();  // what the close button does
  EXPECT_FALSE(window->isVisible());
  // Closing only hid the window, so it stays the one candidate.
  EXPECT_EQ(MainWindows::candidates(), std::vector<QWindow*>{window});  // hidden, still there

  f.notifications.post(kShowMainWindow);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(f.scene.window(), window);
  // The same root item returns, so QML state kept in it survives a close and reopen.
  EXPECT_EQ(f.scene.content(), root);  // the same content, with its state
}

TEST(ShellWiringTest, WindowColourFollowsTheTheme) {
  closeAllWindows();
  SceneFixture f;
  f.scheme.setDark(false);
  f.scene.open();
  ASSERT_NE(f.scene.window(), nullptr);
  QColor light = f.scene.window()->color();
  f.settings.setTheme("dark");
  QTRY_VERIFY(f.scene.window()->color() != light);
  // "Dark" is no theme, so the system scheme, set to light above, decides.
  f.settings.setTheme("Dark");  // not a theme: the system's, light here
  QTRY_COMPARE(f.scene.window()->color(), light);
  f.scheme.setDark(true);  // the desktop turns dark
  // Checked at once, so a system scheme change reaches the window colour without waiting for the
  // event loop.
  EXPECT_NE(f.scene.window()->color(), light);
  // systemDark is checked only when the content declares that property.
  if (f.scene.content()->metaObject()->indexOfProperty("systemDark") >= 0) {
    EXPECT_TRUE(f.scene.content()->property("systemDark").toBool());
  }
}

TEST(ShellWiringTest, ToggleHidesAFocusedWindowAndBringsItBack) {
  closeAllWindows();
  SceneFixture f;
  f.scene.open();
  QQuickWindow* window = f.scene.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->requestActivate();
  QTRY_VERIFY(window->isActive());

  AppDelegate delegate(f.notifications, GlobalHotKey::shared(), {});
  // The window is visible and focused, so the first toggle hides it and the second shows and
  // activates it again.
  delegate.toggleMainWindow();
  EXPECT_FALSE(window->isVisible());
  delegate.toggleMainWindow();
  EXPECT_TRUE(window->isVisible());
  QTRY_VERIFY(window->isActive());

  // A reopen with visible windows returns true and leaves the shown window as it is.
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
  EXPECT_TRUE(window->isVisible());
}

TEST(ShellWiringTest, ToggleWithoutAWindowAsksTheContentToOpenOne) {
  closeAllWindows();
  InAppNotifications notifications;
  QSignalSpy posted(&notifications, &InAppNotifications::posted);
  AppDelegate delegate(notifications, GlobalHotKey::shared(), {});
  delegate.toggleMainWindow();
  // The toggle and the reopen each post once; the second post, from the reopen, asks the content
  // for the main window.
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
  ASSERT_EQ(posted.count(), 2);
  EXPECT_EQ(posted.at(1).at(0).toString(), QString(kShowMainWindow));
}

TEST(ShellWiringTest, TheAppCreatesOneControllerAndQuitsOnce) {
  closeAllWindows();
  app::MemorySettingsStore store;
  auto traffic = quietMonitor();
  int made = 0;
  int quitSteps = 0;
  OstrelApp::Options options;
  options.settings = &store;
  options.traffic = traffic.get();
  options.makeController = [&made](QObject* parent) -> QObject* {
    ++made;
    return new FakeWarpController(parent);
  };
  options.hotKey = &GlobalHotKey::shared();
  options.quitSteps = [&quitSteps] { ++quitSteps; };
  options.menuBarItem = false;
  OstrelApp app(std::move(options));
  // The controller is made lazily, on launch, not when the app object is built.
  EXPECT_EQ(made, 0);  // not before a scene needs it
  app.launch();
  EXPECT_EQ(made, 1);
  // Content and app share one controller, and asking for it again makes no second one.
  EXPECT_EQ(app.controller(), app.mainWindow().content()->property("controller").value<QObject*>());
  EXPECT_EQ(made, 1);
  // Closing the last window must not quit, since the window only hides and the menu bar item
  // stays.
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  ASSERT_NE(app.mainWindow().window(), nullptr);
  QTRY_VERIFY(app.mainWindow().window()->isVisible());
  EXPECT_TRUE(GlobalHotKey::shared().installed());

  app.delegate().applicationWillTerminate();
  app.delegate().applicationWillTerminate();
  // Terminating twice runs the quit steps once and removes the global hot key.
  EXPECT_EQ(quitSteps, 1);
  EXPECT_FALSE(GlobalHotKey::shared().installed());
}

// The pid and the millisecond clock keep names apart between runs and between cases in one run.
QString uniqueName() {
  return SingleInstance::serverName(QStringLiteral("/tmp/ostrel-shell-test-%1-%2")
                                        .arg(QCoreApplication::applicationPid())
                                        .arg(QDateTime::currentMSecsSinceEpoch()));
}

TEST(ShellWiringTest, SecondLaunchHandsOverAsAReopen) {
  QString name = uniqueName();
  // Nobody but the user can reach the socket's folder.
  QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::WriteOther | QFile::ExeOther;
  // Masking out the owner's bits leaves the group and other bits, which must all be clear on the
  // socket's folder.
  EXPECT_EQ(QFile::permissions(QFileInfo(name).path()) & others, QFile::Permissions());
  SingleInstance first(name);
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary) << first.errorString().toStdString();
  QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

  // The second launch is another process; its side of the exchange blocks,
  // so it runs on a thread of its own while this loop serves.
  SingleInstance::Outcome second = SingleInstance::Outcome::failed;
  // claim() blocks while it waits for an answer, and the first instance answers only while this
  // thread spins the event loop inside QTRY_VERIFY, so the second launch runs on its own thread.
  std::unique_ptr<QThread> launch(QThread::create([&] {
    SingleInstance other(name);
    second = other.claim();
  }));
  launch->start();
  QTRY_VERIFY(launch->isFinished());
  EXPECT_EQ(second, SingleInstance::Outcome::handedOver);
  EXPECT_EQ(reopened.count(), 1);
}

// A running app whose main thread is busy does not answer in time; the
// second launch must leave it the name rather than become a second app, and
// must not count the silence as a hand-over: it ends saying why.
TEST(ShellWiringTest, ABusyRunningAppKeepsItsNameAndTheLaunchSaysSo) {
  QString name = uniqueName();
  // A bare QLocalServer listens but never reads or replies, like an app whose main thread is
  // stuck.
  QLocalServer busy;
  ASSERT_TRUE(busy.listen(name));
  SingleInstance second(name);
  EXPECT_EQ(second.claim(std::chrono::milliseconds(200)), SingleInstance::Outcome::busy);
  EXPECT_TRUE(second.errorString().contains("did not answer within 200 ms")) << second.errorString().toStdString();
  // The busy outcome leaves the running app's server listening under the same name.
  EXPECT_TRUE(busy.isListening());
  EXPECT_EQ(busy.fullServerName(), name);
}

// A quitting app takes no hand-over: a launch then is an app of its own.
TEST(ShellWiringTest, AfterCloseALaunchBecomesTheRunningApp) {
  QString name = uniqueName();
  SingleInstance first(name);
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary) << first.errorString().toStdString();
  // close() gives up the name, so the next claim finds no one to hand over to.
  first.close();
  SingleInstance second(name);
  EXPECT_EQ(second.claim(std::chrono::milliseconds(200)), SingleInstance::Outcome::primary)
      << second.errorString().toStdString();
}

TEST(ShellWiringTest, AStrangerOrADeadSocketIsNoRunningApp) {
  QString name = uniqueName();
  // A crashed app leaves its socket file behind, with nobody listening.
  std::string path = name.toStdString();
  {
    // Binding without listen() creates the socket file, and leaving the scope closes the
    // descriptor while the file remains, as after a crash.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(path)));
  SingleInstance app(name);
  // A leftover file with no listener is taken over, and this launch becomes the primary.
  EXPECT_EQ(app.claim(std::chrono::milliseconds(300)), SingleInstance::Outcome::primary);

  QSignalSpy reopened(&app, &SingleInstance::reopenRequested);
  QLocalSocket stranger;
  stranger.connectToServer(name);
  ASSERT_TRUE(stranger.waitForConnected(1000));
  // A line that is no request makes the app drop the connection without a reopen.
  stranger.write("open the pod bay doors\n");
  QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);
  EXPECT_EQ(reopened.count(), 0);
}

}  // namespace
}  // namespace ostrel::ui
