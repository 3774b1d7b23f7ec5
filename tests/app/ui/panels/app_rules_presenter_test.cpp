// The rules panel's state and edits against a real folder of fake bundles.
#include "app/ui/panels/core/app_rules_presenter.h"

#include <QDBusMessage>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/services/app_launcher.h"
#include "app/services/app_preferences.h"
#include "tests/app/ui/panels/panel_test_support.h"

namespace ostrel::ui::panels {
namespace {

using test::PanelWorld;

// Positions passed to setTab, in the order of tabTitles(): running 0, configured 1, all apps 2.
enum Tab { running, configured, all };

// Each test gets a fresh PanelWorld with three fake application bundles and an empty stored rule
// list; the presenter sees none of it until start() attaches the world's services.
class AppRulesPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // makeApp returns the bundle's path; Notes is given an empty bundle identifier, so its rows
    // fall back to the executable name.
    chrome = world.makeApp("Google Chrome", "com.google.Chrome", "Google Chrome");
    notes = world.makeApp("Notes", "");
    slack = world.makeApp("Slack", "com.tinyspeck.slackmacgap");
    // Start from an empty rule list rather than the presets.
    world.store.setData(app::keys::kAppRulesList, "[]");
  }

  // A 100 ms message duration keeps toasts from lingering between steps.
  void start() {
    p.setProperty("toastDuration", 100);
    p.setServices(world.services.get());
  }

  // The scan must still be running right after it is started, so it is asynchronous, and the
  // helper then waits for it to finish; a failed ASSERT here only leaves the helper.
  void scanInstalled() {
    p.setTab(all);
    p.scanInstalledApps();
    ASSERT_TRUE(p.isScanning());
    ASSERT_TRUE(test::eventually([&] { return !p.isScanning(); }));
  }

  // Reads the rules back through the preferences service, so checks see what was stored rather
  // than the presenter's own copy.
  std::vector<AppRuleItem> stored() { return world.services->preferences().appRules(); }

  // Reads a role of a row in the presenter's list model; these rows change with the tab and the
  // search.
  QString rowName(int row) { return p.rows()->data(p.rows()->index(row), AppRowsModel::NameRole).toString(); }
  QVariant role(int row, int r) { return p.rows()->data(p.rows()->index(row), r); }

  PanelWorld world;
  AppRulesPresenter p;
  QString chrome, notes, slack;
};

// Every bundle is removed before starting, so the first scan finds nothing.
TEST_F(AppRulesPresenterTest, AScanThatFindsNothingSaysSo) {
  for (const QString& bundle : {chrome, notes, slack}) QDir(bundle).removeRecursively();
  start();
  const QString prompt = p.scanPromptText();
  EXPECT_EQ(prompt, "Click below to scan installed applications");
  scanInstalled();
  // The prompt and its button stay, for another scan, under a line that says what the last one found.
  EXPECT_EQ(p.content(), "scanPrompt");
  EXPECT_EQ(p.scanPromptText(), "No applications found in the application folders");
  // Language 1 is Chinese, as the texts below show.
  p.setLanguage(1);
  EXPECT_EQ(p.scanPromptText(), QString::fromUtf8("应用程序文件夹中未找到应用"));
  // Bundles that arrive later are found by the next scan.
  world.makeApp("Notes", "");
  // With a bundle present again the list replaces the prompt, and the prompt text goes back to the
  // not-yet-scanned wording.
  scanInstalled();
  EXPECT_EQ(p.content(), "list");
  EXPECT_EQ(p.scanPromptText(), QString::fromUtf8("点击下方按钮加载已安装应用"));
}

// The first folder in the list that exists is chosen; when none does, the home folder is used.
TEST(PanelServicesTest, TheOpenDialogStartsInTheFirstApplicationFolderThatExists) {
  QTemporaryDir dir;
  const std::string missing = dir.filePath("Applications").toStdString();
  const std::string user = dir.filePath("home/Applications").toStdString();
  QDir().mkpath(QString::fromStdString(user));
  EXPECT_EQ(PanelServices::dialogStartFolder({missing, user}), QString::fromStdString(user));
  EXPECT_EQ(PanelServices::dialogStartFolder({missing}), QDir::homePath());
}

TEST_F(AppRulesPresenterTest, InstalledScanListsTheBundlesByNameAndRunningScanTheProcesses) {
  start();
  // The running tab shows the placeholder while no process is known; the all tab shows the scan
  // prompt until a scan has run.
  EXPECT_EQ(p.content(), "placeholder");
  p.setTab(all);
  EXPECT_EQ(p.content(), "scanPrompt");
  scanInstalled();
  EXPECT_EQ(p.content(), "list");
  ASSERT_EQ(p.rows()->count(), 3);
  EXPECT_EQ(rowName(0), "Google Chrome");
  EXPECT_EQ(rowName(1), "Notes");
  // Without a bundle identifier the second line is the executable.
  EXPECT_EQ(role(1, AppRowsModel::DetailRole).toString(), "notes");
  EXPECT_EQ(role(0, AppRowsModel::DetailRole).toString(), "com.google.Chrome");
  EXPECT_FALSE(role(0, AppRowsModel::HasRuleRole).toBool());

  // Marks the Slack bundle as running as executable slack with pid 4242; the running list is
  // refreshed asynchronously, hence the wait.
  world.run(slack, "slack", 4242);
  p.setTab(running);
  p.refreshRunningApps();
  ASSERT_TRUE(test::eventually([&] { return p.rows()->count() == 1; }));
  EXPECT_EQ(rowName(0), "Slack");
  EXPECT_EQ(p.tabTitles()[0], "Running (1)");
}

// Rule targets are passed as 0 for proxy and 1 for direct; rows 0 and 2 are Chrome and Slack.
TEST_F(AppRulesPresenterTest, CountsIgnoreTheSearchAndAnEmptySearchResultShowsNoPlaceholderInAllApps) {
  start();
  scanInstalled();
  p.setRule(0, 0);
  p.setRule(2, 1);
  p.setSearchQuery("zzz");
  // A search matching nothing leaves the all apps tab as an empty list, while the configured tab
  // falls back to its placeholder, and the tab counts still show both rules.
  EXPECT_EQ(p.rows()->count(), 0);
  EXPECT_EQ(p.content(), "list");
  p.setTab(configured);
  EXPECT_EQ(p.content(), "placeholder");
  EXPECT_EQ(p.tabTitles(), (QStringList{"Running (0)", "Configured (2)", "All Apps"}));
  p.setLanguage(1);
  EXPECT_EQ(p.tabTitles(), (QStringList{"正在运行 (0)", "已配置规则 (2)", "所有应用"}));
  EXPECT_EQ(p.placeholderText(), "暂无规则，可从「正在运行」或「所有应用」中右键添加");
}

// Each edit is written to the preferences at once and reported in the status message.
TEST_F(AppRulesPresenterTest, EditsAreStoredAtOnceWithTheirMessages) {
  start();
  scanInstalled();
  p.setRule(0, 0);  // + Proxy
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("Set Google Chrome → Proxy"));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].target, app::AppRuleTarget::proxy);
  EXPECT_TRUE(role(0, AppRowsModel::HasRuleRole).toBool());
  EXPECT_EQ(role(0, AppRowsModel::BadgeTextRole).toString(), "Proxy (VPN)");

  p.toggleEnabled(0, false);
  EXPECT_FALSE(stored()[0].isEnabled);
  EXPECT_EQ(role(0, AppRowsModel::BadgeTextRole).toString(), "Disabled");
  // The row's menu keeps the rule off; the context menu switches it on.
  p.updateTarget(0, 1);
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("Updated Google Chrome → Direct"));
  EXPECT_FALSE(stored()[0].isEnabled);
  EXPECT_EQ(role(0, AppRowsModel::BadgeTextRole).toString(), "Disabled");
  p.setRule(0, 1);
  EXPECT_TRUE(stored()[0].isEnabled);
  EXPECT_EQ(role(0, AppRowsModel::BadgeTextRole).toString(), "Bypass (Direct)");

  // Retargeting or switching an application without a rule changes nothing.
  QString before = p.statusToast();
  // Row 1 is Notes, which has no rule.
  p.updateTarget(1, 0);
  p.toggleEnabled(1, false);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(p.statusToast(), before);

  p.removeRule(0);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(p.statusToast(), "Removed Google Chrome rule");
  p.setLanguage(1);
  p.setRule(1, 1);
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("已设置 Notes → 直连"));
}

// An application whose folder name and Info.plist are not UTF-8 gets its
// rule stored, and the edits after it are stored too.
TEST_F(AppRulesPresenterTest, AnApplicationNamedInBytesThatAreNotUtf8GetsItsRuleStored) {
  // Builds a bundle whose folder name and CFBundleName hold a Latin-1 byte that is not valid
  // UTF-8.
  std::string bundle = world.apps().toStdString() + "/Caf\xe9.app";
  std::filesystem::create_directories(bundle + "/Contents");
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>Caf\xe9</string></dict></plist>\n";
  start();
  scanInstalled();
  // The shown name replaces the bad byte with U+FFFD, and the row sorts before Google Chrome.
  ASSERT_EQ(rowName(0), QString::fromUtf8("Caf\uFFFD"));
  p.setRule(0, 1);
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("Set Caf\uFFFD → Direct"));
  p.setRule(1, 0);
  auto rules = stored();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "Caf\uFFFD");
  // The stored path keeps the folder's original bytes, so the rule still points at the bundle on
  // disk.
  EXPECT_EQ(app::pathBytes(rules[0].appPath), bundle);
  EXPECT_EQ(rules[1].name, "Google Chrome");
  EXPECT_TRUE(role(0, AppRowsModel::HasRuleRole).toBool());
}

// One rule matches Notes by path; two rules match Chrome by bundle identifier, the first of them
// disabled.
TEST_F(AppRulesPresenterTest, AnApplicationMatchedByPathAndDuplicateRules) {
  AppRuleItem byPath;
  byPath.name = "Notes rule";
  byPath.appPath = notes.toStdString();
  AppRuleItem first, second;
  first.name = "Chrome one";
  first.bundleId = "com.google.Chrome";
  first.isEnabled = false;
  second.name = "Chrome two";
  second.bundleId = "com.google.Chrome";
  ASSERT_TRUE(world.services->preferences().setAppRules({byPath, first, second}));
  start();
  scanInstalled();
  EXPECT_TRUE(role(1, AppRowsModel::HasRuleRole).toBool());
  // The first of two rules decides the row; removal takes both.
  EXPECT_EQ(role(0, AppRowsModel::BadgeTextRole).toString(), "Disabled");
  // Switching the row on acts on every matching rule, not only the first one.
  p.toggleEnabled(0, true);
  EXPECT_TRUE(stored()[1].isEnabled);
  EXPECT_TRUE(stored()[2].isEnabled);
  p.removeRule(0);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].name, "Notes rule");
}

// All three apps get proxy rules; under the search the configured tab shows only Slack, and row 0
// of the shown list maps to that rule alone.
TEST_F(AppRulesPresenterTest, DeletingUnderASearchRemovesOnlyTheShownRule) {
  start();
  scanInstalled();
  for (int row = 0; row < 3; ++row) p.setRule(row, 0);
  p.setTab(configured);
  p.setSearchQuery("slack");
  ASSERT_EQ(p.rows()->count(), 1);
  p.deleteRules({0});
  ASSERT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[0].name, "Google Chrome");
  EXPECT_EQ(stored()[1].name, "Notes");
}

// Messages last 300 ms: the first's timer would expire at 300 ms, while the second, shown at 150
// ms, must still be visible at 350 ms.
TEST_F(AppRulesPresenterTest, MessagesLastTheirOwnTimeUnlessReplaced) {
  start();
  p.setProperty("toastDuration", 300);
  p.showToast("first");
  QTest::qWait(150);
  p.showToast("second");
  // The first message's timer leaves the second alone.
  QTest::qWait(200);
  EXPECT_EQ(p.statusToast(), "second");
  EXPECT_TRUE(test::eventually([&] { return p.statusToast().isEmpty(); }, 1000));

  // The same message twice goes with the first timer.
  p.showToast("same");
  QTest::qWait(150);
  p.showToast("same");
  QTest::qWait(200);
  EXPECT_EQ(p.statusToast(), "");
}

TEST_F(AppRulesPresenterTest, LaunchUsesThePortRulesAndReportsTheOutcome) {
  // Stored SOCKS port 18088 and HTTP port 0; the launch uses ports 19999 and 19998 instead and
  // writes 19999 back into the store.
  world.store.setInteger(app::keys::kSocksPort, 18088);
  world.store.setInteger(app::keys::kHTTPProxyPort, 0);
  start();
  scanInstalled();
  p.launchWithProxy(0);
  ASSERT_EQ(world.launches.size(), 1u);
  EXPECT_EQ(world.launches[0].socksPort, 19999);
  EXPECT_EQ(world.launches[0].httpPort, 19998);
  EXPECT_EQ(world.store.integer(app::keys::kSocksPort), 19999);
  EXPECT_EQ(p.statusToast(), "Launched: Google Chrome");

  // A launch error set on the fake world is reported with the failure prefix in the current
  // language.
  world.launchError = "no way";
  p.setLanguage(1);
  p.launchWithProxy(1);
  EXPECT_EQ(p.statusToast(), "启动失败: no way");
}

// Uses real PanelServices with only the store hooked, so launching checks the disk and finds no
// bundle at the rule's path.
TEST_F(AppRulesPresenterTest, LaunchingAMissingBundleNamesThePathInChinese) {
  AppRuleItem gone;
  gone.name = "Gone";
  gone.bundleId = "com.gone";
  gone.appPath = "/nowhere/Gone.app";
  ASSERT_TRUE(world.services->preferences().setAppRules({gone}));
  PanelServiceHooks hooks;
  hooks.store = &world.store;
  PanelServices real(hooks);
  p.setServices(&real);
  p.setTab(configured);
  p.launchWithProxy(0);
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("Launch failed: 应用不存在: /nowhere/Gone.app"));
}

// A stored, disabled direct rule already covers Slack; choosing its bundle, even with a trailing
// slash, turns that rule into an enabled proxy rule instead of adding another.
TEST_F(AppRulesPresenterTest, ABundleFromDiskGetsAProxyRuleOrFlipsItsOwn) {
  AppRuleItem direct;
  direct.name = "Slack";
  direct.bundleId = "com.tinyspeck.slackmacgap";
  direct.target = app::AppRuleTarget::direct;
  direct.isEnabled = false;
  ASSERT_TRUE(world.services->preferences().setAppRules({direct}));
  start();
  world.chosenBundle = slack + "/";
  p.chooseFromDisk();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].target, app::AppRuleTarget::proxy);
  EXPECT_TRUE(stored()[0].isEnabled);
  EXPECT_EQ(p.statusToast(), QString::fromUtf8("Set Slack → Proxy"));

  p.addAppBundle(chrome);
  EXPECT_EQ(stored().size(), 2u);
  // A folder that is no bundle, a missing one and a cancelled dialog do nothing.
  p.addAppBundle(world.apps());
  p.addAppBundle(world.apps() + "/Missing.app");
  world.chosenBundle.clear();
  p.chooseFromDisk();
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(AppRulesPresenterTest, DefaultTargetModeNoticeAndReveal) {
  start();
  // The fallback starts as direct and is stored as the string "proxy" once changed.
  EXPECT_EQ(p.defaultFallback(), int(app::AppRuleTarget::direct));
  p.setDefaultFallback(int(app::AppRuleTarget::proxy));
  EXPECT_EQ(world.store.string(app::keys::kDefaultAppFallback).value_or(""), "proxy");

  // The notice names the mode to switch to: the local SOCKS mode by default, the system proxy mode
  // for global_tun, and nothing for real_tun.
  EXPECT_TRUE(p.modeNotice().contains("'Local SOCKS'"));
  world.store.setString(app::keys::kConnectionMode, "global_tun");
  EXPECT_TRUE(p.modeNotice().contains("'System Proxy'"));
  world.store.setString(app::keys::kConnectionMode, "real_tun");
  EXPECT_EQ(p.modeNotice(), "");

  scanInstalled();
  // Row 2 in the scanned list is Slack, so its bundle path is revealed.
  p.revealInFileViewer(2);
  EXPECT_EQ(world.revealed, QStringList{slack});
}

TEST(PanelServicesReveal, AsksTheFileManagerToShowTheFile) {
  // Builds a freedesktop FileManager1 ShowItems call whose first argument is the file URI; the
  // space is percent-encoded.
  QDBusMessage m = PanelServices::revealMessage("/Applications/My App.app");
  EXPECT_EQ(m.service(), "org.freedesktop.FileManager1");
  EXPECT_EQ(m.member(), "ShowItems");
  ASSERT_EQ(m.arguments().size(), 2);
  EXPECT_EQ(m.arguments()[0].toStringList(), QStringList{"file:///Applications/My%20App.app"});
  // The file's own bytes, also where they are not UTF-8.
  QDBusMessage latin = PanelServices::revealMessage(QString::fromStdString(app::pathText("/Apps/Caf\xe9.app")));
  EXPECT_EQ(latin.arguments()[0].toStringList(), QStringList{"file:///Apps/Caf%E9.app"});
}

}  // namespace
}  // namespace ostrel::ui::panels
