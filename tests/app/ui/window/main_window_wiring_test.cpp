// The root view loaded for real against the stand-in controller: the window
// refreshes when it comes on screen, the buttons call the actions, the
// pickers write the controller, the cards and the notification pick the
// panel, the chips write the settings, and the overview follows the monitor.
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngineExtensionPlugin>
#include <QTest>

#include "app/services/app_preferences.h"
#include "app/services/settings_store.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/window/side_panel_tab.h"
#include "app/ui/window/traffic_feed.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/qml_fixture.h"
#include "tests/app/ui/window/traffic_fixture.h"

// Registers the statically linked QML modules so the loaded snippets can import Ostrel.Window and
// the modules it builds on.
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Window_CorePlugin)

using ostrel::kit::test::QmlFixture;
using ostrel::ui::test::FakeWarpController;
using namespace ostrel;
namespace SidePanelTab = window::SidePanelTab;

namespace {

// The same phase numbering as the presenter test, written to the controller as plain ints.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };

// Depth-first, preorder search through visual children (childItems, not QObject children),
// starting with the item itself; a null start or no match gives nullptr.
QQuickItem* findIn(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = findIn(child, name)) return found;
  return nullptr;
}

// A missing item yields a readable marker instead of an empty string, so a failed comparison names
// the item that was not found.
QString textIn(QQuickItem* from, const QString& name) {
  QQuickItem* i = findIn(from, name);
  return i ? i->property("text").toString() : "<no item " + name + ">";
}

// The root view with its four inputs, shown in an offscreen window.
struct Window {
  // Members are built in declaration order, so store precedes settings and traffic precedes feed,
  // which are built from them; f is declared last, so it is destroyed first, before the objects
  // passed into the view.
  app::MemorySettingsStore store;
  ui::UiSettings settings{store};
  ui::InAppNotifications notifications;
  window::test::TestTraffic traffic;
  window::TrafficFeed feed{traffic.monitor};
  FakeWarpController controller;
  QmlFixture f;

  bool load() {
    // The four objects go in as initial properties, so the view's bindings see them from its first
    // evaluation.
    return f.load("import Ostrel.Window\nMainWindowView {}",
                  {{"controller", QVariant::fromValue<QObject*>(&controller)},
                   {"settings", QVariant::fromValue<QObject*>(&settings)},
                   {"notifications", QVariant::fromValue<QObject*>(&notifications)},
                   {"traffic", QVariant::fromValue<QObject*>(&feed)}});
  }
  // After load, changes go through setProperty rather than the plain fields, which tests only
  // write before loading or follow with a hand-emitted change signal; isConnected is true only for
  // connected and reconnecting.
  void setPhase(int phase, bool connecting = false) {
    controller.setProperty("connecting", connecting);
    controller.setProperty("isConnected", phase == connected || phase == reconnecting);
    controller.setProperty("phase", phase);
  }
  int activeTab() const { return f.root()->property("activeTab").toInt(); }
  QQuickItem* panel(const char* slot) const { return f.item(slot); }
  // A panel counts as shown only when its slot exists, is active and has fully faded in (opacity
  // exactly 1.0), so the QTRY checks wait out the transition.
  bool panelShown(const char* slot) const {
    QQuickItem* s = panel(slot);
    return s && s->property("active").toBool() && s->opacity() == 1.0;
  }
  void clickSegment(const char* picker, int index) {
    QQuickItem* segment = findIn(f.item(picker), QString("segment%1").arg(index));
    // QVERIFY in a void helper returns only from the helper: the test is marked failed but the
    // caller's next lines still run.
    QVERIFY(segment);
    f.click(segment);
  }
};

}  // namespace

// Each private slot is one QtTest case; a slot ending in _data supplies the rows for the slot of
// the same name.
class MainWindowWiring : public QObject {
  Q_OBJECT

 private slots:
  void comingOnScreenRefreshesTheController_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("phase");
    QTest::addColumn<QStringList>("calls");
    const QStringList base{"refreshVadroPath", "refreshConflicts"};
    // Mode 2 while idle adds refreshDaemonStatus and refreshExit; mode 0 while preparing gets only
    // the probes after the shared pair.
    QTest::newRow("tun, idle") << 2 << int(disconnected)
                               << base + QStringList{"refreshDaemonStatus", "refreshExitProbes", "refreshExit"};
    QTest::newRow("socks, preparing") << 0 << int(preparing) << base + QStringList{"refreshExitProbes"};
  }
  void comingOnScreenRefreshesTheController() {
    QFETCH(int, mode);
    QFETCH(int, phase);
    QFETCH(QStringList, calls);
    Window w;
    w.controller.connectionMode = mode;
    w.controller.phase = phase;
    QVERIFY(w.load());
    // Loading shows the window, which runs the first batch of refreshes.
    QCOMPARE(w.controller.calls, calls);
    // Hidden and shown again, it refreshes again.
    w.f.window()->hide();
    w.f.window()->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.f.window()));
    // The second exposure appends an identical batch rather than replacing the log.
    QCOMPARE(w.controller.calls, calls + calls);
    // The default size is pinned too: 800 wide with a 473-wide right panel, the size the header
    // test below relies on.
    QCOMPARE(w.f.root()->width(), 800.0);
    QCOMPARE(w.f.item("rightPanel")->width(), 473.0);
  }

  void aControllerArrivingWhileShownIsRefreshed() {
    Window w;
    // Loaded with no inputs; giving the shown root a controller afterwards still runs the idle
    // non-TUN batch, so the refresh also follows a controller arriving, not only the window
    // appearing.
    QVERIFY(w.f.load("import Ostrel.Window\nMainWindowView {}"));
    w.f.root()->setProperty("controller", QVariant::fromValue<QObject*>(&w.controller));
    QCOMPARE(w.controller.calls,
             (QStringList{"refreshVadroPath", "refreshConflicts", "refreshExitProbes", "refreshExit"}));
  }

  void theConnectButtonTogglesAndFollowsThePhase() {
    Window w;
    QVERIFY(w.load());
    // Clears the on-screen refreshes so only the click's call is compared.
    w.controller.calls.clear();
    QQuickItem* button = w.f.item("connectButton");
    QCOMPARE(button->property("title").toString(), QString("Connect"));
    w.f.click(button);
    QCOMPARE(w.controller.calls, QStringList{"toggle"});
    // The title and the mode tag follow the phase written after the click; the toggle itself
    // changes nothing in the controller's state.
    w.setPhase(connected);
    QCOMPARE(button->property("title").toString(), QString("Disconnect"));
    QVERIFY(w.f.shown("modeTag"));
    QCOMPARE(w.f.text("modeTag"), QString("Local SOCKS"));
    // Stopping shows the waiting title and the clean-up line.
    w.setPhase(stopping);
    QCOMPARE(button->property("title").toString(), QString::fromUtf8("Please wait…"));
    QCOMPARE(w.f.item("detailLine")->property("line").toString(), QString::fromUtf8("Cleaning up…"));
  }

  void thePickersWriteTheController() {
    Window w;
    QVERIFY(w.load());
    // Mode 0 hides the split picker; choosing segment 1 of the mode picker writes mode 1.
    QVERIFY(!w.f.item("splitPickerSlot")->isVisible());
    w.clickSegment("modePicker", 1);
    QCOMPARE(w.controller.connectionMode, 1);
    // The test emits the mode's change signal itself, and the split picker's visibility is polled
    // until the view has followed it.
    emit w.controller.connectionModeChanged();
    QTRY_VERIFY(w.f.item("splitPickerSlot")->isVisible());
    w.clickSegment("splitPicker", 1);
    QCOMPARE(w.controller.splitTunnelMode, 1);
    // Connected: the mode is fixed, the split can still change.
    w.setPhase(connected);
    // While connected a mode click is ignored, so the mode stays 1.
    w.clickSegment("modePicker", 2);
    QCOMPARE(w.controller.connectionMode, 1);
    w.clickSegment("splitPicker", 0);
    QCOMPARE(w.controller.splitTunnelMode, 0);
    // Connecting: both are fixed.
    w.setPhase(preparing, true);
    // Phase preparing with connecting set: the split click is ignored too and the split stays 0.
    w.clickSegment("splitPicker", 1);
    QCOMPARE(w.controller.splitTunnelMode, 0);
  }

  void theCardsAndTheNotificationPickThePanel() {
    Window w;
    QVERIFY(w.load());
    // The overview panel is the one shown first.
    QTRY_VERIFY(w.panelShown("overviewSlot"));
    const std::pair<const char*, const char*> cards[] = {
        {"navExitNodes", "exitNodesSlot"}, {"navAppRules", "appRulesSlot"},
        {"navAdvanced", "advancedSlot"}, {"navOverview", "overviewSlot"}};
    for (const auto& [card, slot] : cards) {
      w.f.click(w.f.item(card));
      // Each card's panel is awaited in turn; the last card brings the overview back, so the loop
      // ends where it began.
      QTRY_VERIFY2(w.panelShown(slot), slot);
      // The panel it replaced is dropped once it has faded out.
      QTRY_COMPARE(int(w.f.item("overviewSlot")->property("active").toBool()) +
                       int(w.f.item("exitNodesSlot")->property("active").toBool()) +
                       int(w.f.item("appRulesSlot")->property("active").toBool()) +
                       int(w.f.item("advancedSlot")->property("active").toBool()),
                   1);
    }
    // Posting the notifications switches the active tab at once; only the panel's fade-in needs
    // waiting.
    w.notifications.post(ui::kShowMainWindow);
    QCOMPARE(w.activeTab(), int(SidePanelTab::Overview));
    w.notifications.post(ui::kShowAppRules);
    QCOMPARE(w.activeTab(), int(SidePanelTab::AppRules));
    QTRY_VERIFY(w.panelShown("appRulesSlot"));
    // The app rules panel's loaded item receives the same controller as the root.
    QCOMPARE(w.panel("appRulesSlot")->property("item").value<QObject*>()->property("controller").value<QObject*>(),
             &w.controller);
  }

  void theChipsWriteTheSettings() {
    Window w;
    // An unknown stored theme falls back to system, so that chip starts selected.
    w.store.setString(app::keys::kUITheme, "sepia");
    QVERIFY(w.load());
    QVERIFY(w.f.item("themeChip-system")->property("selected").toBool());
    w.f.click(w.f.item("themeChip-dark"));
    // A chip click writes the settings store directly, and the root's dark flag follows.
    QCOMPARE(w.store.string(app::keys::kUITheme), std::optional<std::string>("dark"));
    QTRY_VERIFY(w.f.root()->property("dark").toBool());
    QVERIFY(w.f.item("themeChip-dark")->property("selected").toBool());

    // Cleared so the language switch's own call can be checked on its own.
    w.controller.calls.clear();
    w.f.click(w.f.item("languageChip-zh"));
    QCOMPARE(w.store.string(app::keys::kUILanguage), std::optional<std::string>("zh"));
    QTRY_COMPARE(textIn(w.f.item("navOverview"), "title"), QString::fromUtf8("实时概览"));
    // The language change asks the controller to relocalize exactly once, and the connect button's
    // title changes with the cards.
    QCOMPARE(w.controller.calls, QStringList{"relocalizeVisibleCopy"});
    QCOMPARE(w.f.item("connectButton")->property("title").toString(), QString::fromUtf8("连接"));
    w.f.click(w.f.item("languageChip-en"));
    QTRY_COMPARE(textIn(w.f.item("navOverview"), "title"), QString("Overview"));
  }

  void theNavigationCardsShowTheirValues() {
    Window w;
    // An empty rule list is saved before load so the rules badge starts at 0; gateway 1 with a
    // Fremont probe of 48 gives the 48ms exit badge.
    QVERIFY(app::AppPreferences(w.store).setAppRules({}));
    w.controller.nat64Gateway = 1;
    w.controller.exitProbes = {{QString::fromUtf8(app::rawValue(app::NAT64Gateway::usFremont).data()), 48}};
    QVERIFY(w.load());
    QCOMPARE(textIn(w.f.item("navExitNodes"), "badge"), QString("48ms"));
    QCOMPARE(textIn(w.f.item("navAppRules"), "badge"), QString("0"));
    // While disconnected neither the overview nor the advanced card shows a badge.
    QVERIFY(!findIn(w.f.item("navOverview"), "badge")->isVisible());
    QVERIFY(!findIn(w.f.item("navAdvanced"), "badge")->isVisible());
    app::AppRuleItem rule;
    rule.name = "Safari";
    // A rule saved through a second AppPreferences over the same store reaches the badge without
    // reloading.
    QVERIFY(app::AppPreferences(w.store).setAppRules({rule}));
    QTRY_COMPARE(textIn(w.f.item("navAppRules"), "badge"), QString("1"));

    // Two monitor ticks with 12595 bytes received in the second: 12595 over 1024 gives 12.3 KB/s,
    // upload stays 0 B/s, and the uptime reads 00:02.
    w.setPhase(connected);
    w.traffic.monitor.start();
    w.traffic.second();
    w.traffic.add(12595, 0);
    w.traffic.second();
    QCOMPARE(textIn(w.f.item("navOverview"), "subtitle"), QString::fromUtf8("↓ 12.3 KB/s  ↑ 0 B/s"));
    QCOMPARE(textIn(w.f.item("downloadMetric"), "value"), QString("12.3"));
    QCOMPARE(textIn(w.f.item("timeMetric"), "value"), QString("00:02"));
    QVERIFY(findIn(w.f.item("navOverview"), "badge")->isVisible());
  }

  void theConflictBannerScansAgain() {
    Window w;
    QVERIFY(w.load());
    // An empty banner text keeps the banner hidden.
    QVERIFY(!w.f.item("conflictBanner")->isVisible());
    w.controller.setProperty("conflictBanner", QString("Official WARP is installed"));
    QTRY_VERIFY(w.f.item("conflictBanner")->isVisible());
    QCOMPARE(w.f.text("conflictText"), QString("Official WARP is installed"));
    w.controller.calls.clear();
    // The detect link triggers only a conflict scan.
    w.f.click(w.f.item("detectLink"));
    QCOMPARE(w.controller.calls, QStringList{"refreshConflicts"});
  }

  void theOverviewRefreshesAndCopies() {
    Window w;
    QVERIFY(w.load());
    QTRY_VERIFY(w.panelShown("overviewSlot"));
    QQuickItem* overview = w.f.item("overviewPanel");
    // Before any exit IP arrives the copy button is hidden and the cell shows an em dash.
    QVERIFY(!w.f.item("copyButton")->isVisible());
    QCOMPARE(textIn(findIn(overview, "exitIpCell"), "value"), QString(QChar(0x2014)));
    w.controller.calls.clear();
    w.f.click(w.f.item("refreshButton"));
    QCOMPARE(w.controller.calls, QStringList{"refreshExit"});
    w.controller.setProperty("exitProbing", true);
    // With exitProbing true a second click adds nothing, so the log still holds one refreshExit.
    w.f.click(w.f.item("refreshButton"));
    QCOMPARE(w.controller.calls, QStringList{"refreshExit"});

    // Shortened reset delay, reached through the panel's presenter, so the caption's return to
    // Copy falls within the QTRY timeout.
    overview->property("presenter").value<QObject*>()->setProperty("copyResetDelay", 200);
    w.controller.setProperty("exitIp", QString("104.28.1.2"));
    QTRY_VERIFY(w.f.item("copyButton")->isVisible());
    QCOMPARE(textIn(findIn(overview, "exitIpCell"), "value"), QString("104.28.1.2"));
    w.f.click(w.f.item("copyButton"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("104.28.1.2"));
    QCOMPARE(w.f.text("copyCaption"), QString("Copied"));
    QTRY_COMPARE(w.f.text("copyCaption"), QString("Copy"));

    // The mode is written as a field, so its change signal is emitted by hand; the TUN row then
    // appears because the interface is already set.
    w.controller.connectionMode = 2;
    w.controller.setProperty("tunIface", QString("utun5"));
    emit w.controller.connectionModeChanged();
    QTRY_VERIFY(w.f.item("tunRow")->isVisible());
    w.setPhase(connected);
    QCOMPARE(findIn(w.f.item("statusPill"), "subtitle")->property("text").toString(), QString("TUN utun5"));
    QCOMPARE(findIn(w.f.item("statusPill"), "badge")->property("text").toString(), QString("LIVE"));
  }

  // At the window's default size the overview's header keeps its title on
  // one line whatever the pill shows, so the cards below never move: in both
  // languages, every mode and every phase, busy or not.
  void theOverviewHeaderKeepsOneLineInEveryState() {
    Window w;
    // Endpoints and interface are set before load so every pill subtitle carries a full-length
    // value.
    w.controller.socksEndpoint = "127.0.0.1:19999";
    w.controller.httpEndpoint = "127.0.0.1:19998";
    w.controller.tunIface = "utun12";
    QVERIFY(w.load());
    QQuickItem* title = w.f.item("panelTitle");
    QQuickItem* card = w.f.item("throughputCard");
    QVERIFY(title && card);
    // The card's top is recorded once after load and compared in each of the 84 states: 2
    // languages, 3 modes, 7 phases, connecting or not.
    const qreal cardY = card->mapToScene(QPointF(0, 0)).y();
    for (const char* language : {"en", "zh"}) {
      w.settings.setUiLanguage(QString::fromLatin1(language));
      for (int mode : {0, 1, 2}) {
        w.controller.connectionMode = mode;
        emit w.controller.connectionModeChanged();
        for (int phase : {disconnected, preparing, startingEngine, connected, reconnecting, stopping, error}) {
          for (bool connecting : {false, true}) {
            w.setPhase(phase, connecting);
            // Pending events are delivered so the new texts are applied before lineCount and the
            // card's position are read.
            QCoreApplication::processEvents();
            QString state = QString("%1, mode %2, phase %3%4, pill %5")
                                .arg(language)
                                .arg(mode)
                                .arg(phase)
                                .arg(connecting ? " connecting" : "")
                                .arg(findIn(w.f.item("statusPill"), "subtitle")->property("text").toString());
            // On failure the message gives the line count and the title's actual width against its
            // implicit width, the room it would need on one line.
            QVERIFY2(title->property("lineCount").toInt() == 1,
                     qPrintable(state + QString(": the title takes %1 lines, %2 of its %3 wide")
                                            .arg(title->property("lineCount").toInt())
                                            .arg(title->width())
                                            .arg(title->implicitWidth())));
            QVERIFY2(card->mapToScene(QPointF(0, 0)).y() == cardY, qPrintable(state + ": the card moved"));
          }
        }
      }
    }
  }
};

// QTEST_MAIN creates the application and runs every private slot; the moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(MainWindowWiring)
#include "main_window_wiring_test.moc"
