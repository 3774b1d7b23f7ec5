// The panels against the stand-in controller: clicks call its actions or
// write its fields, and the settings and services see what the panels store.
#include <QFontMetricsF>
#include <QQmlContext>
#include <functional>
#include <QQmlEngineExtensionPlugin>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "app/services/app_preferences.h"
#include "app/ui/bridge/ui_settings.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/panels/panel_test_support.h"
#include "tests/app/ui/qml_fixture.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Panels_CorePlugin)

using ostrel::kit::test::QmlFixture;
using ostrel::ui::panels::test::PanelWorld;
using ostrel::ui::test::FakeWarpController;
namespace keys = ostrel::app::keys;

namespace {
// Panel bundles everything one panel needs. Member order matters: settings is initialised from
// world.store, so world must be declared first. Members are destroyed in reverse order, so the
// fixture and its QML go before the objects they point at.
struct Panel {
  PanelWorld world;
  FakeWarpController controller;
  ostrel::ui::UiSettings settings{world.store};
  QmlFixture f;

  // load exposes the three objects as context properties and compiles a one-line QML document.
  // That document creates the panel at 473×620 with the three objects bound, and load returns
  // whether it loaded.
  bool load(const char* type) {
    f.engine().rootContext()->setContextProperty("fakeController", &controller);
    f.engine().rootContext()->setContextProperty("uiSettings", &settings);
    f.engine().rootContext()->setContextProperty("panelServices", world.services.get());
    return f.load(QByteArray("import Ostrel.Panels\n") + type +
                  " { width: 473; height: 620; controller: fakeController; settings: uiSettings; services: panelServices }");
  }
  QQuickItem* item(const QString& name) const { return f.item(name); }
  // text searches child items depth-first. A match returns its text at once, even an empty one. An
  // empty result from a subtree counts as "not found", so the search moves on to the next sibling.
  QString text(QQuickItem* within, const QString& name) const {
    for (QQuickItem* i : within->childItems()) {
      if (i->objectName() == name) return i->property("text").toString();
      QString t = text(i, name);
      if (!t.isEmpty()) return t;
    }
    return {};
  }
  // After the layout settles, so that the click lands where the item is drawn.
  void click(const QString& name) {
    // A failing check here returns only from this helper, and the failure is still recorded
    // against the running test slot.
    QVERIFY(QQuickTest::qWaitForPolish(f.window()));
    QQuickItem* i = item(name);
    QVERIFY2(i, qPrintable(name));
    QVERIFY2(i->isVisible(), qPrintable(name));
    f.click(i);
  }
};
}  // namespace

class PanelsWiring : public QObject {
  Q_OBJECT

 private slots:
  void advancedSettingsPanelCallsTheControllerAndStoresTheDnsMode() {
    Panel panel;
    QVERIFY(panel.load("AdvancedSettingsPanel"));
    QCOMPARE(panel.f.text("title"), QString("Advanced"));

    // refreshExit is clickable here because the default phase is disconnected.
    panel.click("refreshExit");
    QCOMPARE(panel.controller.calls, QStringList{"refreshExit"});

    // A DNS segment writes the controller's field; the panel stores the raw value.
    QVERIFY(!panel.f.shown("nextDNSRow"));
    // The theme control has three segments, so segment3 is the DNS control's NextDNS.
    panel.click("segment3");
    QCOMPARE(panel.controller.dnsModeOption, 3);
    // Writing the field directly emits nothing, so the signal is raised by hand. The panel reacts
    // to it by storing option 3 as "nextdns", matching the raw-value table in the presenter tests.
    emit panel.controller.dnsModeOptionChanged();
    QCOMPARE(panel.world.store.string(keys::kDaemonDNSMode).value_or(""), std::string("nextdns"));
    // The panel is not connected, so the choice is only stored and not applied to the daemon.
    QVERIFY(!panel.controller.calls.contains("applyDaemonDNSLive"));
    QTRY_VERIFY(panel.f.shown("nextDNSRow"));

    // Connected: a change is applied at once.
    panel.controller.isConnected = true;
    // Option 4 maps to the raw value "custom", and this time the connected flag makes the panel
    // apply it live.
    panel.controller.dnsModeOption = 4;
    emit panel.controller.dnsModeOptionChanged();
    QCOMPARE(panel.world.store.string(keys::kDaemonDNSMode).value_or(""), std::string("custom"));
    QVERIFY(panel.controller.calls.contains("applyDaemonDNSLive"));
    QTRY_VERIFY(panel.f.shown("customDNSRow"));
  }

  void advancedSettingsTogglesAndExcludes() {
    Panel panel;
    panel.world.daemonAnswers = true;
    // The daemon must answer, or addEnabled never turns true later on. exclude1 is the second
    // entry, "example.com".
    panel.controller.daemonExcludes = {"10.0.0.0/8", "example.com"};
    QVERIFY(panel.load("AdvancedSettingsPanel"));

    panel.click("chinaDirect");
    QCOMPARE(panel.controller.chinaDirect, true);
    panel.click("http2");
    QCOMPARE(panel.controller.http2, true);

    // While reconnecting the HTTP/2 switch and "Refresh exit" are inert.
    panel.controller.phase = 4;
    emit panel.controller.phaseChanged();
    // The field is reset to false, so a click that did act would flip it to true and fail the
    // comparison.
    panel.controller.http2 = false;
    panel.click("http2");
    panel.click("refreshExit");
    QCOMPARE(panel.controller.http2, false);
    QVERIFY(!panel.controller.calls.contains("refreshExit"));

    QVERIFY(panel.f.shown("exclude1"));
    QQuickItem* remove = nullptr;
    for (QQuickItem* child : panel.item("exclude1")->childItems())
      if (child->objectName() == "remove") remove = child;
    QVERIFY(remove);
    panel.f.click(remove);
    QVERIFY(panel.controller.calls.contains("removeDaemonExclude example.com"));

    // "Add" waits for text and a daemon that answers.
    panel.click("addExclude");
    QVERIFY(!panel.controller.calls.contains("addDaemonExclude"));
    panel.controller.excludeDraft = "1.2.3.4";
    emit panel.controller.excludeDraftChanged();
    // addEnabled turns true asynchronously after the draft changes, hence the polling QTRY_VERIFY.
    auto* presenter = panel.f.root()->property("presenter").value<QObject*>();
    QTRY_VERIFY(presenter->property("addEnabled").toBool());
    panel.click("addExclude");
    QCOMPARE(panel.controller.calls.count("addDaemonExclude"), 1);
    // Return in the field adds too.
    panel.click("excludeField");
    QTest::keyClick(panel.f.window(), Qt::Key_Return);
    QCOMPARE(panel.controller.calls.count("addDaemonExclude"), 2);
  }

  void advancedSettingsThemeAndChinese() {
    Panel panel;
    QVERIFY(panel.load("AdvancedSettingsPanel"));
    QQuickItem* theme = panel.item("themeControl");
    // The theme control's centre lies on its middle segment. One third of its width further right
    // lands on the third segment, which stores "dark".
    QTest::mouseClick(panel.f.window(), Qt::LeftButton, {},
                      panel.f.centre(theme) + QPoint(int(theme->width() / 3), 0));
    QCOMPARE(panel.world.store.string(keys::kUITheme).value_or(""), std::string("dark"));
    // The language is changed through the settings object, and the panel's texts retranslate
    // without a reload.
    panel.settings.setUiLanguage("zh");
    QTRY_COMPARE(panel.f.text("title"), QString("高级"));
    QTRY_COMPARE(panel.f.text("themeCaption"), QString("深邃高对比度的开发者暗色风格"));
  }

  void exitPanelSelectsMeasuresAndPicksTheFastest() {
    Panel panel;
    QVERIFY(panel.load("ExitRegionPanel"));
    // Cards are named "gateway_" plus the gateway's raw value. Fremont is index 1 in the gateway
    // list.
    QString fremont = QString::fromUtf8(ostrel::app::rawValue(ostrel::app::NAT64Gateway::usFremont).data());
    QQuickItem* fremontCard = panel.item("gateway_" + fremont);
    QVERIFY(fremontCard);
    panel.f.click(fremontCard);
    QCOMPARE(panel.controller.nat64Gateway, 1);
    // Every tap on a card syncs preferences once, even when that card is already selected.
    QCOMPARE(panel.world.syncs, 1);
    // Tapping the chosen card again runs the same steps.
    panel.f.click(fremontCard);
    QCOMPARE(panel.world.syncs, 2);

    // No results: "Fastest" is inert and the badges show the dash.
    panel.click("fastest");
    QVERIFY(!panel.controller.calls.contains("autoSelectFastestGateway"));
    QCOMPARE(panel.text(fremontCard, "badgeText"), QString::fromUtf8("—"));

    // A 0 ms result reads "Unreachable", while 87 reads "87 ms". Any result at all enables
    // "Fastest".
    panel.controller.exitProbes = {{"none", 87}, {fremont, 0}};
    emit panel.controller.exitProbesChanged();
    QTRY_COMPARE(panel.text(panel.item("gateway_none"), "badgeText"), QString("87 ms"));
    QTRY_COMPARE(panel.text(panel.item("gateway_" + fremont), "badgeText"), QString("Unreachable"));
    panel.click("fastest");
    panel.click("testAll");
    // The exact list, in this order, proves the earlier inert clicks recorded nothing.
    QCOMPARE(panel.controller.calls, (QStringList{"autoSelectFastestGateway", "refreshExitProbes"}));

    // While probing, "Test All" is busy, so its click adds no second call, and every badge shows
    // the probing text.
    panel.controller.exitLatencyProbing = true;
    emit panel.controller.exitLatencyProbingChanged();
    panel.click("testAll");
    QCOMPARE(panel.controller.calls.count("refreshExitProbes"), 1);
    QTRY_COMPARE(panel.text(panel.item("gateway_none"), "badgeText"), QString::fromUtf8("Probing…"));
  }

  // The notes at the end of a caption ("Great for video", "Not for video") must stay readable.
  void exitPanelCaptionsWrapInsteadOfBeingCut() {
    // Each language gets a fresh panel with the language stored before loading, so the first
    // layout is already translated.
    for (const char* language : {"en", "zh"}) {
      Panel panel;
      panel.world.store.setString(keys::kUILanguage, language);
      QVERIFY(panel.load("ExitRegionPanel"));
      QVERIFY(QQuickTest::qWaitForPolish(panel.f.window()));
      for (QQuickItem* card : {panel.item("gateway_none"), panel.item("gateway_" + QString::fromUtf8(
                                   ostrel::app::rawValue(ostrel::app::NAT64Gateway::usFremont).data()))}) {
        QVERIFY(card);
        QQuickItem* caption = nullptr;
        // The search covers the whole subtree, so the last item named "subtitle" wins.
        std::function<void(QQuickItem*)> find = [&](QQuickItem* i) {
          if (i->objectName() == "subtitle") caption = i;
          for (QQuickItem* c : i->childItems()) find(c);
        };
        find(card);
        QVERIFY(caption);
        const QString text = caption->property("text").toString();
        QVERIFY2(text.contains("video") || text.contains(QString::fromUtf8("视频")), qPrintable(text));
        // Longer than one line of the card (the direct gateway's English one is): more lines, all shown.
        const qreal natural = QFontMetricsF(caption->property("font").value<QFont>()).horizontalAdvance(text);
        const bool needsMore = natural > caption->width() + 1;
        if (card == panel.item("gateway_none") && std::string(language) == "en") QVERIFY(needsMore);
        if (needsMore) QVERIFY2(caption->property("lineCount").toInt() > 1, qPrintable(text));
        QVERIFY(!caption->property("truncated").toBool());
        QVERIFY(card->height() >= caption->height());
      }
    }
  }

  void rulesPanelAddsLaunchesAndChoosesFromDisk() {
    Panel panel;
    // The rules list starts empty, so the rule added below is the only one.
    panel.world.store.setData(keys::kAppRulesList, "[]");
    QString slack = panel.world.makeApp("Slack", "com.tinyspeck.slackmacgap");
    // Pid 77's exe link points into the bundle, so the running scan shows the app as row0.
    panel.world.run(slack, "slack", 77);
    QVERIFY(panel.load("AppRulesView"));
    QCOMPARE(panel.f.text("title"), QString("Per-App Proxy Control"));
    QVERIFY(panel.f.shown("modeNotice"));

    // The running scan runs when the panel is shown.
    QTRY_VERIFY(panel.f.shown("row0"));
    QCOMPARE(panel.text(panel.item("row0"), "name"), QString("Slack"));
    panel.click("addProxy");
    // The rules are read back through preferences, proving the click wrote them to the store.
    auto rules = panel.world.services->preferences().appRules();
    QCOMPARE(int(rules.size()), 1);
    QCOMPARE(rules[0].target, ostrel::app::AppRuleTarget::proxy);
    QTRY_VERIFY(panel.f.shown("badge"));
    QCOMPARE(panel.f.text("badge"), QString("Proxy (VPN)"));
    QTRY_COMPARE(panel.f.text("toast"), QString::fromUtf8("Set Slack → Proxy"));

    // The switch only disables the rule; the rule stays in the list.
    panel.click("enabled");
    rules = panel.world.services->preferences().appRules();
    QCOMPARE(int(rules.size()), 1);
    QCOMPARE(rules[0].isEnabled, false);
    QTRY_COMPARE(panel.f.text("badge"), QString("Disabled"));

    // launch goes through the recorded hook, which keeps the bundle path.
    panel.click("launch");
    QCOMPARE(int(panel.world.launches.size()), 1);
    QCOMPARE(QString::fromStdString(panel.world.launches[0].appPath), slack);

    // Installed applications appear after the scan.
    QString notes = panel.world.makeApp("Notes", "com.apple.Notes");
    QQuickItem* tabs = panel.item("tabs");
    // Clicking a third of the width right of the tabs' centre picks a different tab from the one
    // the centre click later selects (tab 1).
    QTest::mouseClick(panel.f.window(), Qt::LeftButton, {}, panel.f.centre(tabs) + QPoint(int(tabs->width() / 3), 0));
    QTRY_VERIFY(panel.f.shown("scanInstalled"));
    panel.click("scanInstalled");
    QTRY_VERIFY(panel.f.shown("row1"));

    // The chooseFromDisk hook returns chosenBundle, and that adds a second rule.
    panel.world.chosenBundle = notes;
    panel.click("chooseFromDisk");
    QCOMPARE(int(panel.world.services->preferences().appRules().size()), 2);

    panel.click("remove");
    QCOMPARE(int(panel.world.services->preferences().appRules().size()), 1);

    // In the configured list a selected row goes with Delete.
    QTest::mouseClick(panel.f.window(), Qt::LeftButton, {}, panel.f.centre(tabs));
    QTRY_COMPARE(panel.f.root()->property("presenter").value<QObject*>()->property("tab").toInt(), 1);
    QVERIFY(QQuickTest::qWaitForPolish(panel.f.window()));
    QQuickItem* row = panel.item("row0");
    QVERIFY(row);
    // A click near the row's left edge, at mid-height, selects the row, so that Delete acts on it.
    panel.f.click(row->mapToScene({40, row->height() / 2}).toPoint());
    QTest::keyClick(panel.f.window(), Qt::Key_Delete);
    QCOMPARE(int(panel.world.services->preferences().appRules().size()), 0);

    // The mode notice follows the stored connection mode live, with no reload.
    panel.world.store.setString(keys::kConnectionMode, "real_tun");
    QTRY_VERIFY(!panel.f.shown("modeNotice"));
  }
};

// QTEST_MAIN creates the application and runs each private slot in declaration order.
QTEST_MAIN(PanelsWiring)
#include "panels_wiring_test.moc"
