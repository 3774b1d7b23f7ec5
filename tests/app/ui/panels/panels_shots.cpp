// Writes one PNG per panel, scheme and language into the folder given as the
// first argument, for a person to look at (never compared). Run under Xvfb
// with QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=rhi so the effects draw.
#include <QGuiApplication>
#include <QQmlEngineExtensionPlugin>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "app/services/app_preferences.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/kit/app_fonts.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/panels/panel_test_support.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Panels_CorePlugin)

using ostrel::ui::panels::test::PanelWorld;
using ostrel::ui::test::FakeWarpController;

namespace {
// Each shot builds a fresh world, so every picture starts from an empty store. Theme, language and
// connection mode are written to that store before the settings object and the view are built on
// top of it.
void shoot(const QString& folder, const char* type, bool dark, bool chinese) {
  PanelWorld world;
  world.store.setString(ostrel::app::keys::kUITheme, dark ? "dark" : "light");
  world.store.setString(ostrel::app::keys::kUILanguage, chinese ? "zh" : "en");
  world.store.setString(ostrel::app::keys::kConnectionMode, "global_tun");
  // Three apps get fake process entries with pids 10, 11 and 12, so the running scan lists all
  // three. The second app passes its executable name because makeApp would otherwise lowercase the
  // display name. The third app has an empty identifier, so its Info.plist has no
  // CFBundleIdentifier key.
  QString slack = world.makeApp("Slack", "com.tinyspeck.slackmacgap");
  world.run(slack, "slack", 10);
  world.run(world.makeApp("Google Chrome", "com.google.Chrome", "Google Chrome"), "Google Chrome", 11);
  world.run(world.makeApp("Notes", ""), "notes", 12);
  // One stored rule with target "direct" gives the rules view a configured row to draw.
  world.store.setData(ostrel::app::keys::kAppRulesList,
                      R"([{"name":"Slack","bundleId":"com.tinyspeck.slackmacgap","target":"direct"}])");
  ostrel::ui::UiSettings settings(world.store);
  FakeWarpController controller;
  // The controller's fields are set directly to fill the panels. Phase 3 is "connected" in the
  // presenter tests' Phase order.
  controller.dnsModeOption = 3;
  controller.daemonExcludes = {"10.0.0.0/8", "example.com"};
  controller.phase = 3;
  controller.isConnected = true;
  QString fremont = QString::fromUtf8(ostrel::app::rawValue(ostrel::app::NAT64Gateway::usFremont).data());
  // There are two probe results keyed by gateway raw value, so both exit cards draw a latency
  // badge. Gateway index 1 selects the second card rather than "none".
  controller.exitProbes = {{"none", 87}, {fremont, 260}};
  controller.nat64Gateway = 1;

  QQuickView view;
  // The window colour shows behind the panel; SizeRootObjectToView makes the root item track the
  // 473×620 window.
  view.setColor(dark ? QColor("#141518") : QColor("#f4f5f7"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(473, 620);
  view.setInitialProperties({{"controller", QVariant::fromValue<QObject*>(&controller)},
                             {"settings", QVariant::fromValue<QObject*>(&settings)},
                             {"services", QVariant::fromValue<QObject*>(world.services.get())}});
  // The panel type names a QML file inside the imported Panels module. A missing root or an
  // unexposed window aborts the whole run through qFatal.
  view.setSource(QUrl(QString("qrc:/qt-project.org/imports/Ostrel/Panels/%1.qml").arg(type)));
  if (!view.rootObject()) qFatal("cannot load %s", type);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) qFatal("%s never showed", type);
  // A fixed 600 ms wait, with no condition polled, lets animations and the running scan settle
  // before the grab.
  QTest::qWait(600);
  QString name = QString("%1/%2-%3-%4.png").arg(folder, type, dark ? "dark" : "light", chinese ? "zh" : "en");
  view.grabWindow().save(name);
}
}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ostrel::kit::AppFonts::registerBundled();
  // The output folder defaults to the current directory. 3 types × 2 schemes × 2 languages give 12
  // PNGs.
  QString folder = argc > 1 ? argv[1] : ".";
  for (const char* type : {"AdvancedSettingsPanel", "ExitRegionPanel", "AppRulesView"})
    for (bool dark : {false, true})
      for (bool chinese : {false, true}) shoot(folder, type, dark, chinese);
  return 0;
}
