// The root view's rules: language and theme from the stored texts, the dark
// look, the navigation cards' texts, the chips' selection, and which
// refreshes run when the window comes on screen.
#include "app/ui/window/main_window_presenter.h"

#include <gtest/gtest.h>

#include "app/services/model_enums.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/window/side_panel_tab.h"
#include "app/ui/window/top_bar_chip_presenter.h"
#include "tests/app/ui/fake_warp_controller.h"

namespace ostrel::window {
namespace {

// Unscoped enums so the rows can name the integers the presenter and controller take; they count
// from 0 in declaration order, so connected is 3, error is 6 and realTun is 2.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };
enum Mode { socks, globalTun, realTun };

// Only the exact text "zh" selects language 1; the uppercase form, a script suffix, an unknown
// code and the empty string all give 0.
TEST(MainWindow, LanguageAndThemeFromTheStoredTexts) {
  struct Row {
    const char* language;
    int expected;
  };
  for (Row r : {Row{"zh", 1}, {"en", 0}, {"", 0}, {"ZH", 0}, {"fr", 0}, {"zh-Hans", 0}}) {
    MainWindowPresenter p;
    p.setUiLanguage(r.language);
    EXPECT_EQ(p.language(), r.expected) << r.language;
  }
  struct Theme {
    const char* stored;
    const char* current;
    bool darkOnLightSystem;
    bool darkOnDarkSystem;
  };
  // Only the exact texts "light" and "dark" are kept; any other stored text, "Dark" and empty
  // included, becomes "system", whose dark() follows the system flag.
  for (Theme t : {Theme{"light", "light", false, false}, {"dark", "dark", true, true},
                  {"system", "system", false, true}, {"Dark", "system", false, true}, {"", "system", false, true}}) {
    MainWindowPresenter p;
    p.setTheme(t.stored);
    EXPECT_EQ(p.currentTheme(), t.current) << t.stored;
    EXPECT_EQ(p.dark(), t.darkOnLightSystem) << t.stored;
    // Turning the system dark on the same presenter separates the cases: "light" stays light and
    // "dark" stays dark, while "system" and every fallback switch to dark.
    p.setSystemDark(true);
    EXPECT_EQ(p.dark(), t.darkOnDarkSystem) << t.stored;
  }
}

TEST(MainWindow, OverviewCardFollowsTheConnection) {
  MainWindowPresenter p;
  EXPECT_EQ(p.overviewSubtitle(), "Waveform & Diagnostics");
  // Offline the badge is an invalid QVariant, not an empty string.
  EXPECT_FALSE(p.overviewBadge().isValid());
  p.setUiLanguage("zh");
  EXPECT_EQ(p.overviewSubtitle(), "吞吐波形 · 诊断");
  EXPECT_EQ(p.overviewTitle(), "实时概览");
  p.setIsConnected(true);
  p.setDownSpeed(12595);
  p.setUpSpeed(300);
  // 12595 B/s over 1024 is about 12.30, printed with one decimal as 12.3 KB/s; 300 stays under
  // 1024 and is printed in whole bytes.
  EXPECT_EQ(p.overviewSubtitle(), QString::fromUtf8("↓ 12.3 KB/s  ↑ 300 B/s"));
  EXPECT_EQ(p.overviewBadge().toString(), "LIVE");
}

TEST(MainWindow, ExitCardByGatewayAndLatency) {
  const QString fremont = QString::fromUtf8(app::rawValue(app::NAT64Gateway::usFremont).data());
  struct Row {
    int gateway;
    QVariantMap probes;
    const char* en;
    const char* zh;
  };
  // The badge reads the probe stored under the chosen gateway's key: gateway 0 looks up "none", so
  // a Fremont probe alone leaves a dash, and gateway 1 takes the Fremont 48 over the "none" 12. A
  // probe of 0 or -1 shows as the slow label.
  const Row rows[] = {
      {0, {}, "—", "—"},
      {0, {{fremont, 48}}, "—", "—"},
      {0, {{"none", -1}}, ">5s (Slow)", ">5000ms 慢"},
      {0, {{"none", 0}}, ">5s (Slow)", ">5000ms 慢"},
      {1, {{"none", 12}, {fremont, 48}}, "48ms", "48ms"},
  };
  for (const Row& r : rows) {
    MainWindowPresenter p;
    p.setNat64Gateway(r.gateway);
    p.setExitProbes(r.probes);
    EXPECT_EQ(p.exitBadge(), QString::fromUtf8(r.en));
    p.setUiLanguage("zh");
    EXPECT_EQ(p.exitBadge(), QString::fromUtf8(r.zh));
  }
  MainWindowPresenter p;
  EXPECT_EQ(p.exitEmoji(), QString::fromUtf8("⚡"));
  EXPECT_EQ(p.exitTitle(), "Direct Anycast");
  p.setNat64Gateway(1);
  EXPECT_EQ(p.exitEmoji(), QString::fromUtf8("🇺🇸"));
  EXPECT_EQ(p.exitTitle(), "United States (Fremont)");
  // Only the tail of the subtitle is pinned; its start is left unchecked.
  EXPECT_TRUE(p.exitSubtitle().endsWith(" · Default · DFW · Use Gemini / Antigravity · Not for video"));
}

TEST(MainWindow, RulesAndAdvancedCards) {
  MainWindowPresenter p;
  // With no count set both texts read zero; after the switch to zh the subtitle is localized but
  // the badge stays plain digits.
  EXPECT_EQ(p.rulesSubtitle(), "0 rules");
  EXPECT_EQ(p.rulesBadge(), "0");
  p.setAppRulesCount(7);
  p.setUiLanguage("zh");
  EXPECT_EQ(p.rulesTitle(), "应用分流管理");
  EXPECT_EQ(p.rulesSubtitle(), "7 个规则");
  EXPECT_EQ(p.rulesBadge(), "7");
  EXPECT_EQ(p.advancedSubtitle(), "DNS · 国内分流 · HTTP/2");
}

TEST(MainWindow, RefreshesWhenComingOnScreen) {
  // Every expected log begins with these two calls, in this order.
  const QStringList base{"refreshVadroPath", "refreshConflicts"};
  struct Row {
    const char* name;
    int phase;
    bool connecting;
    int mode;
    QStringList expected;
  };
  // refreshExitProbes is expected in every row, refreshDaemonStatus only in the two realTun rows,
  // and refreshExit only when idle (disconnected or error) and not connecting; the "connecting"
  // row keeps phase error but sets connecting, and that alone drops refreshExit.
  const Row rows[] = {
      {"idle socks", disconnected, false, socks, base + QStringList{"refreshExitProbes", "refreshExit"}},
      {"idle tun", disconnected, false, realTun,
       base + QStringList{"refreshDaemonStatus", "refreshExitProbes", "refreshExit"}},
      {"after an error", error, false, globalTun, base + QStringList{"refreshExitProbes", "refreshExit"}},
      {"connecting", error, true, socks, base + QStringList{"refreshExitProbes"}},
      {"preparing", preparing, false, socks, base + QStringList{"refreshExitProbes"}},
      {"stopping", stopping, false, realTun, base + QStringList{"refreshDaemonStatus", "refreshExitProbes"}},
      {"connected", connected, false, socks, base + QStringList{"refreshExitProbes"}},
      {"reconnecting", reconnecting, false, socks, base + QStringList{"refreshExitProbes"}},
  };
  for (const Row& r : rows) {
    ui::test::FakeWarpController c;
    c.phase = r.phase;
    c.connecting = r.connecting;
    // isConnected follows the phase: true only for connected and reconnecting.
    c.isConnected = r.phase == connected || r.phase == reconnecting;
    c.connectionMode = r.mode;
    // A temporary presenter per row; only the controller's call log is checked, and QStringList
    // equality checks the order as well as the names.
    MainWindowPresenter().comeOnScreen(&c);
    EXPECT_EQ(c.calls, r.expected) << r.name;
  }
}

TEST(MainWindow, SidePanelTabRawValues) {
  EXPECT_EQ(rawValue(SidePanelTab::ExitNodes), "exitNodes");
  // A string that matches no raw value, such as "Overview", yields std::nullopt rather than a
  // fallback tab.
  EXPECT_EQ(sidePanelTabFrom("appRules"), SidePanelTab::AppRules);
  EXPECT_EQ(sidePanelTabFrom("Overview"), std::nullopt);
}

TEST(TopBarChips, SelectionAndLook) {
  TopBarChipPresenter chip;
  chip.setValue("dark");
  chip.setCurrent("system");
  // A chip is selected only when its value equals the current one; an unselected theme chip has a
  // transparent fill.
  EXPECT_FALSE(chip.selected());
  EXPECT_EQ(chip.themeFill(), QColor(Qt::transparent));
  EXPECT_EQ(chip.hint(), "Pro Dark");
  chip.setCurrent("dark");
  EXPECT_TRUE(chip.selected());
  // Once selected, the symbol colour depends on the chip's value: accent for dark, amber for
  // light.
  EXPECT_EQ(chip.symbolColor(), kit::AppChrome::accent());
  chip.setValue("light");
  chip.setCurrent("light");
  EXPECT_EQ(chip.symbolColor(), kit::AppChrome::amber());
  // The hint follows the chip's own language setting, 1 giving the zh text.
  chip.setLanguage(1);
  EXPECT_EQ(chip.hint(), "浅色明亮");

  TopBarChipPresenter lang;
  lang.setValue("en");
  lang.setCurrent("en");
  EXPECT_EQ(lang.label(), "EN");
  // The language chip's label is bold while selected and drops to normal once another language is
  // current.
  EXPECT_EQ(lang.labelFont().weight(), QFont::Bold);
  lang.setCurrent("zh");
  EXPECT_EQ(lang.labelFont().weight(), QFont::Normal);
}

}  // namespace
}  // namespace ostrel::window
