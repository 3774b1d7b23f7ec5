/*
 * Checks MenuBarPresenter's static builders against MenuBarState values. It covers the status line
 * and connect title for each phase, the order of the subtitle rules, the short exit summary, the
 * speed line, and the item list with its shortcuts and phase-dependent entries. It also covers the
 * language and theme submenus. States come from a helper that derives isConnected from the phase,
 * and setting languageRaw to exactly zh switches the texts to Chinese.
 */
#include "app/ui/shell/menu_bar_presenter.h"

#include <gtest/gtest.h>

namespace ostrel::ui {
namespace {

using app::WarpPhase;
using P = WarpPhase;
// The em dash is the value these tests give an unknown exit part; shortExit leaves such parts out.
const std::string dash = "\u2014";

// isConnected is set for connected and reconnecting only, so a test that names only a phase still
// gets a consistent flag. connecting marks a connect attempt while the phase is still
// disconnected.
MenuBarState with(P phase, bool connecting = false) {
  MenuBarState s;
  s.phase = phase;
  s.connecting = connecting;
  s.isConnected = phase == P::connected || phase == P::reconnecting;
  return s;
}

// Separators become -- so that the item order can be compared as plain strings.
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind == MenuItemKind::separator ? "--" : i.title);
  return out;
}

// Returns the first item with the given action, or null if there is none. The pointer points into
// items and is valid only while that vector lives.
const MenuItem* find(const std::vector<MenuItem>& items, MenuAction action) {
  for (const auto& i : items)
    if (i.action == action) return &i;
  return nullptr;
}

// A connect attempt in the disconnected phase offers Cancel Connect, as preparing and
// startingEngine do. Connected and reconnecting offer Disconnect, while stopping and error offer
// Connect.
TEST(MenuBarPresenterTest, StatusAndConnectTitleByPhase) {
  struct Case {
    P phase;
    bool connecting;
    const char* status;
    const char* statusZh;
    const char* connect;
    const char* connectZh;
  };
  const Case cases[] = {
      {P::disconnected, false, "Ostrel · Disconnected", "Ostrel · 未连接", "Connect", "连接"},
      {P::disconnected, true, "Ostrel · Disconnected", "Ostrel · 未连接", "Cancel Connect", "取消连接"},
      {P::preparing, false, "Ostrel · Connecting", "Ostrel · 连接中", "Cancel Connect", "取消连接"},
      {P::startingEngine, false, "Ostrel · Connecting", "Ostrel · 连接中", "Cancel Connect", "取消连接"},
      {P::connected, false, "Ostrel · Connected", "Ostrel · 已连接", "Disconnect", "断开连接"},
      {P::reconnecting, false, "Ostrel · Reconnecting", "Ostrel · 重连中", "Disconnect", "断开连接"},
      {P::stopping, false, "Ostrel · Disconnecting", "Ostrel · 断开中", "Connect", "连接"},
      {P::error, false, "Ostrel · Error", "Ostrel · 出错", "Connect", "连接"},
  };
  for (const auto& c : cases) {
    // The trace names each case by its English status and by whether an attempt is under way.
    SCOPED_TRACE(c.status + std::string(c.connecting ? " connecting" : ""));
    MenuBarState s = with(c.phase, c.connecting);
    EXPECT_EQ(MenuBarPresenter::statusLine(s), c.status);
    EXPECT_EQ(MenuBarPresenter::menuConnectTitle(s), c.connect);
    s.languageRaw = "zh";
    // Only languageRaw changes, so the same phase must give the Chinese counterpart of each text.
    EXPECT_EQ(MenuBarPresenter::statusLine(s), c.statusZh);
    EXPECT_EQ(MenuBarPresenter::menuConnectTitle(s), c.connectZh);
  }
}

// The cases fix the rule order. A connect attempt or preparing says the tunnel is being
// established, and stopping says cleaning up. Reconnecting shows its detail if it has one.
// Conflict blocking shows only while not connected. After that comes the short exit, and otherwise
// the line is empty. An empty exit address leaves the subtitle empty even when a location is set.
TEST(MenuBarPresenterTest, SubtitleTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    MenuBarState state;
    const char* subtitle;
  };
  // Builds a state from with(phase) and then applies an edit, so each case sets only what its rule
  // needs.
  auto s = [](P phase, auto edit) {
    MenuBarState st = with(phase);
    edit(st);
    return st;
  };
  auto none = [](MenuBarState&) {};
  // A fully known exit, used to show that each earlier rule wins over the exit rule.
  auto exit = [](MenuBarState& st) {
    st.exitIp = "104.28.1.2";
    st.exitLoc = "US";
    st.exitColo = "SJC";
  };
  const Case cases[] = {
      {"connect attempt", s(P::disconnected, [&](MenuBarState& st) { exit(st); st.connecting = true; }),
       "Establishing tunnel…"},
      {"preparing", s(P::preparing, none), "Establishing tunnel…"},
      {"stopping", s(P::stopping, exit), "Cleaning up…"},
      {"reconnecting with detail", s(P::reconnecting, [&](MenuBarState& st) { exit(st); st.detail = "Switching exit gateway…"; }),
       "Switching exit gateway…"},
      {"reconnecting without detail", s(P::reconnecting, exit), "104.28.1.2 · US/SJC"},
      {"official client connected", s(P::disconnected, [&](MenuBarState& st) { exit(st); st.conflictBlocking = true; }),
       "Disconnect official WARP first"},
      {"blocking ignored while connected", s(P::connected, [&](MenuBarState& st) { exit(st); st.conflictBlocking = true; }),
       "104.28.1.2 · US/SJC"},
      {"idle with a known exit", s(P::disconnected, exit), "104.28.1.2 · US/SJC"},
      {"idle, exit unknown", s(P::disconnected, none), ""},
      {"idle, empty address", s(P::error, [](MenuBarState& st) { st.exitIp = ""; st.exitLoc = "US"; }), ""},
      {"connected, nothing known", s(P::connected, none), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MenuBarPresenter::subtitleLine(c.state), c.subtitle);
  }
  // The Chinese texts are checked for the stopping, preparing and blocking rules. The state is
  // rebuilt as disconnected, because the leftover preparing phase would win over the blocking
  // rule.
  MenuBarState zh = with(P::stopping);
  zh.languageRaw = "zh";
  EXPECT_EQ(MenuBarPresenter::subtitleLine(zh), "正在清理…");
  zh.phase = P::preparing;
  EXPECT_EQ(MenuBarPresenter::subtitleLine(zh), "正在建立隧道…");
  zh = with(P::disconnected);
  zh.languageRaw = "zh";
  zh.conflictBlocking = true;
  EXPECT_EQ(MenuBarPresenter::subtitleLine(zh), "需先断开官方 WARP");
}

// Known parts are joined as IP · LOC/COLO. Dashed or empty parts drop out together with their
// separators, and with every part unknown the result is empty.
TEST(MenuBarPresenterTest, ShortExitLeavesOutUnknownParts) {
  struct Case {
    std::string ip, loc, colo;
    const char* expected;
  };
  const Case cases[] = {
      {"1.2.3.4", "US", "SJC", "1.2.3.4 · US/SJC"},
      {"1.2.3.4", dash, dash, "1.2.3.4"},
      {dash, "US", dash, "US"},
      {dash, dash, "SJC", "SJC"},
      {"", "DE", "FRA", "DE/FRA"},
      {dash, dash, dash, ""},
  };
  for (const auto& c : cases) {
    MenuBarState s = with(P::connected);
    s.exitIp = c.ip;
    s.exitLoc = c.loc;
    s.exitColo = c.colo;
    EXPECT_EQ(MenuBarPresenter::shortExit(s), c.expected) << c.ip << " " << c.loc << " " << c.colo;
  }
  // In a connecting phase such as startingEngine the exit is left out, even when an address is
  // set.
  MenuBarState attempt = with(P::startingEngine);
  attempt.exitIp = "1.2.3.4";
  EXPECT_EQ(MenuBarPresenter::shortExit(attempt), "");
}

// Speeds above 1024 B/s show in KB/s with one decimal, so 1536 gives 1.5 KB/s. Below that they
// show as whole bytes (1023.4 gives 1023), and a negative speed shows as 0 B/s.
TEST(MenuBarPresenterTest, SpeedLine) {
  MenuBarState s = with(P::connected);
  s.downSpeed = 1536;
  s.upSpeed = 0;
  EXPECT_EQ(MenuBarPresenter::speedLine(s), "↓ 1.5 KB/s   ↑ 0 B/s");
  s.downSpeed = 1023.4;
  s.upSpeed = -5;
  EXPECT_EQ(MenuBarPresenter::speedLine(s), "↓ 1023 B/s   ↑ 0 B/s");
}

// When idle the second line is the short exit, and when connected it is the speed line. The
// connected list has no Recheck Conflicts item, so it is one entry shorter.
TEST(MenuBarPresenterTest, ItemsInOrderWithWhatEachPhaseOffers) {
  MenuBarState idle = with(P::disconnected);
  idle.exitIp = "1.2.3.4";
  EXPECT_EQ(titles(MenuBarPresenter::items(idle)),
            (std::vector<std::string>{"Ostrel · Disconnected", "1.2.3.4", "--", "Connect", "Show Main Window",
                                      "Per-App Rules & Launch", "Recheck Conflicts", "--", "Language",
                                      "Theme Appearance", "--", "Quit Ostrel"}));

  MenuBarState up = with(P::connected);
  up.downSpeed = 2048;
  up.languageRaw = "zh";
  EXPECT_EQ(titles(MenuBarPresenter::items(up)),
            (std::vector<std::string>{"Ostrel · 已连接", "↓ 2.0 KB/s   ↑ 0 B/s", "--", "断开连接", "显示主窗口",
                                      "应用分流 & 独立启动", "--", "语言", "主题外观", "--", "退出 Ostrel"}));

  struct Case {
    const char* name;
    MenuBarState state;
    bool recheck;
    bool connectEnabled;
  };
  // Recheck Conflicts appears only when disconnected with no attempt under way, or in error. Every
  // phase keeps the toggle, but stopping disables it.
  const Case cases[] = {
      {"disconnected", with(P::disconnected), true, true},
      {"error", with(P::error), true, true},
      {"connect attempt", with(P::disconnected, true), false, true},
      {"preparing", with(P::preparing), false, true},
      {"connected", with(P::connected), false, true},
      {"stopping", with(P::stopping), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = MenuBarPresenter::items(c.state);
    EXPECT_EQ(find(items, MenuAction::recheckConflicts) != nullptr, c.recheck);
    ASSERT_NE(find(items, MenuAction::toggle), nullptr);
    EXPECT_EQ(find(items, MenuAction::toggle)->enabled, c.connectEnabled);
  }

  // The header is a disabled headline and the second line uses the secondary style. The per-app
  // rules item has no shortcut.
  auto items = MenuBarPresenter::items(idle);
  EXPECT_EQ(find(items, MenuAction::toggle)->shortcut, "Ctrl+Shift+C");
  EXPECT_EQ(find(items, MenuAction::showMainWindow)->shortcut, "Ctrl+O");
  EXPECT_EQ(find(items, MenuAction::quit)->shortcut, "Ctrl+Q");
  EXPECT_EQ(find(items, MenuAction::showAppRules)->shortcut, "");
  EXPECT_EQ(items[0].style, MenuTextStyle::headline);
  EXPECT_EQ(items[1].style, MenuTextStyle::secondary);
  EXPECT_FALSE(items[0].enabled);
}

// A copy: the items are a temporary.
MenuItem submenu(const std::vector<MenuItem>& items, size_t fromEnd) { return items[items.size() - fromEnd]; }

// Language sits fourth from the end, before Theme, a separator and Quit. Only exactly lowercase zh
// marks Chinese: empty, upper-case or unknown values mark English.
TEST(MenuBarPresenterTest, LanguageSubmenuMarksChineseOnlyForExactlyZh) {
  struct Case {
    const char* raw;
    bool english;
  };
  for (Case c : {Case{"en", true}, Case{"zh", false}, Case{"", true}, Case{"ZH", true}, Case{"fr", true}}) {
    SCOPED_TRACE(c.raw);
    MenuBarState s = with(P::disconnected);
    s.languageRaw = c.raw;
    // The item is taken as a copy, because the list returned by items() is destroyed at the end of
    // this statement.
    MenuItem language = submenu(MenuBarPresenter::items(s), 4);
    ASSERT_EQ(language.children.size(), 2u);
    EXPECT_EQ(language.children[0].title, "English");
    EXPECT_EQ(language.children[0].value, "en");
    EXPECT_EQ(language.children[1].title, "中文");
    EXPECT_EQ(language.children[1].value, "zh");
    EXPECT_EQ(language.children[0].marked, c.english);
    EXPECT_EQ(language.children[1].marked, !c.english);
    EXPECT_EQ(language.title, c.english ? "Language" : "语言");
  }
}

// Theme sits third from the end. A child is marked only on an exact value match, so Dark and empty
// mark none. The values and icons are fixed, while the titles follow the language.
TEST(MenuBarPresenterTest, ThemeSubmenuMarksTheExactValue) {
  struct Case {
    const char* raw;
    int marked;  // -1: none
  };
  for (Case c : {Case{"system", 0}, Case{"light", 1}, Case{"dark", 2}, Case{"Dark", -1}, Case{"", -1}}) {
    SCOPED_TRACE(c.raw);
    MenuBarState s = with(P::disconnected);
    s.themeRaw = c.raw;
    MenuItem theme = submenu(MenuBarPresenter::items(s), 3);
    ASSERT_EQ(theme.children.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(theme.children[i].marked, i == c.marked) << i;
  }
  MenuBarState s = with(P::disconnected);
  MenuItem en = submenu(MenuBarPresenter::items(s), 3);
  EXPECT_EQ(titles(en.children), (std::vector<std::string>{"System", "Light", "Pro Dark"}));
  std::vector<std::string> icons, values;
  for (const auto& c : en.children) {
    icons.push_back(c.icon);
    values.push_back(c.value);
  }
  EXPECT_EQ(icons, (std::vector<std::string>{"display", "sun.max.fill", "moon.fill"}));
  EXPECT_EQ(values, (std::vector<std::string>{"system", "light", "dark"}));
  s.languageRaw = "zh";
  EXPECT_EQ(titles(submenu(MenuBarPresenter::items(s), 3).children),
            (std::vector<std::string>{"跟随系统", "浅色明亮", "暗黑专业"}));
}

}  // namespace
}  // namespace ostrel::ui
