/*
 * Builds the menu-bar menu as plain MenuItem values from one MenuBarState snapshot, with no Qt
 * types. Small makers produce text lines, separators, buttons and submenus, and pick chooses the
 * English or Chinese title by the language setting. The line helpers, which are also public, give
 * the status, subtitle, exit and speed texts. items() puts them together with the connect, window,
 * rules, conflict, language, theme and quit entries in a fixed order.
 */
#include "app/ui/shell/menu_bar_presenter.h"

#include "app/services/l10n.h"
#include "app/services/traffic_monitor.h"

namespace ostrel::ui::MenuBarPresenter {

namespace {

using app::AppLanguage;
using app::WarpPhase;

// Matches the default of MenuBarState's exit fields and counts as "no value".
const std::string kPlaceholder = "\u2014";

// Every language text other than "zh" counts as English.
bool zh(const MenuBarState& s) { return language(s.languageRaw) == AppLanguage::chinese; }
const char* pick(const MenuBarState& s, const char* en, const char* cn) { return zh(s) ? cn : en; }

// A connect attempt is under way: the controller's flag, or a phase that
// only such an attempt sets.
bool attempting(const MenuBarState& s) {
  // The preparing and startingEngine phases count as an attempt even when the controller's flag is
  // false.
  return s.connecting || s.phase == WarpPhase::preparing || s.phase == WarpPhase::startingEngine;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes only after non-empty output, so join({"", "x"}, "/") gives "x".
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

std::string speedText(double bytesPerSecond) {
  auto [value, unit] = app::NetworkTrafficMonitor::formatSpeed(bytesPerSecond);
  return value + " " + unit;
}

MenuItem text(std::string title, MenuTextStyle style) {
  MenuItem item;
  item.kind = MenuItemKind::text;
  item.title = std::move(title);
  item.style = style;
  // Text lines are disabled, so they cannot be chosen, and they keep the action none.
  item.enabled = false;
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItemKind::separator;
  return item;
}

// Buttons keep the default kind and are enabled unless the caller changes that.
MenuItem button(std::string title, MenuAction action, std::string shortcut = {}) {
  MenuItem item;
  item.title = std::move(title);
  item.action = action;
  item.shortcut = std::move(shortcut);
  return item;
}

MenuItem submenu(std::string title) {
  MenuItem menu;
  menu.kind = MenuItemKind::submenu;
  menu.title = std::move(title);
  return menu;
}

MenuItem languageMenu(const MenuBarState& s) {
  MenuItem menu = submenu(pick(s, "Language", "语言"));
  struct Entry {
    const char* title;
    const char* raw;
  };
  for (Entry e : {Entry{"English", "en"}, Entry{"中文", "zh"}}) {
    MenuItem item = button(e.title, MenuAction::setLanguage);
    item.value = e.raw;
    // Exactly one entry is marked: Chinese when the setting is "zh", otherwise English, so an
    // unknown setting such as "fr" marks English.
    item.marked = (std::string(e.raw) == "zh") == zh(s);
    menu.children.push_back(std::move(item));
  }
  return menu;
}

MenuItem themeMenu(const MenuBarState& s) {
  MenuItem menu = submenu(pick(s, "Theme Appearance", "主题外观"));
  struct Entry {
    const char* raw;
    const char* icon;
    const char* en;
    const char* cn;
  };
  for (Entry e : {Entry{"system", "display", "System", "跟随系统"}, Entry{"light", "sun.max.fill", "Light", "浅色明亮"},
                  Entry{"dark", "moon.fill", "Pro Dark", "暗黑专业"}}) {
    MenuItem item = button(pick(s, e.en, e.cn), MenuAction::setTheme);
    item.value = e.raw;
    item.icon = e.icon;
    // Marks by exact match, so an unknown theme text marks no entry.
    item.marked = s.themeRaw == e.raw;
    menu.children.push_back(std::move(item));
  }
  return menu;
}

}  // namespace

AppLanguage language(const std::string& languageRaw) {
  return languageRaw == "zh" ? AppLanguage::chinese : AppLanguage::english;
}

std::string statusLine(const MenuBarState& s) { return "Ostrel · " + app::L10n::status(s.phase, language(s.languageRaw)); }

std::string subtitleLine(const MenuBarState& s) {
  // The checks run in priority order: attempt, stopping, reconnect detail, conflict, then exit. An
  // empty result leaves the subtitle line out of the menu.
  if (attempting(s)) return pick(s, "Establishing tunnel…", "正在建立隧道…");
  if (s.phase == WarpPhase::stopping) return pick(s, "Cleaning up…", "正在清理…");
  if (s.phase == WarpPhase::reconnecting && !s.detail.empty()) return s.detail;
  if (s.conflictBlocking && !s.isConnected) return pick(s, "Disconnect official WARP first", "需先断开官方 WARP");
  // Disconnected with no known IP gives no subtitle; disconnected with a known IP still shows the
  // exit.
  if (!s.isConnected && (s.exitIp.empty() || s.exitIp == kPlaceholder)) return "";
  return shortExit(s);
}

std::string shortExit(const MenuBarState& s) {
  // During an attempt the old exit is hidden.
  if (attempting(s)) return "";
  std::vector<std::string> parts;
  if (!s.exitIp.empty() && s.exitIp != kPlaceholder) parts.push_back(s.exitIp);
  std::vector<std::string> place;
  for (const std::string* code : {&s.exitLoc, &s.exitColo})
    if (*code != kPlaceholder) place.push_back(*code);
  std::string where = join(place, "/");
  if (!where.empty()) parts.push_back(where);
  // IP "A", location "X" and colo "Y" give "A · X/Y"; only placeholders are dropped, so with all
  // three unknown the result is "".
  return join(parts, " · ");
}

std::string menuConnectTitle(const MenuBarState& s) {
  if (attempting(s)) return pick(s, "Cancel Connect", "取消连接");
  if (s.isConnected) return pick(s, "Disconnect", "断开连接");
  return pick(s, "Connect", "连接");
}

std::string speedLine(const MenuBarState& s) {
  return "↓ " + speedText(s.downSpeed) + "   ↑ " + speedText(s.upSpeed);
}

// Speeds appear only while connected, and Recheck Conflicts only when idle (disconnected or error)
// with no attempt or connection.
std::vector<MenuItem> items(const MenuBarState& s) {
  std::vector<MenuItem> out;
  out.push_back(text(statusLine(s), MenuTextStyle::headline));
  if (std::string sub = subtitleLine(s); !sub.empty()) out.push_back(text(sub, MenuTextStyle::secondary));
  if (s.isConnected) out.push_back(text(speedLine(s), MenuTextStyle::caption));
  out.push_back(separator());

  MenuItem connect = button(menuConnectTitle(s), MenuAction::toggle, "Ctrl+Shift+C");
  // Disabled only while stopping, so the same item cancels an attempt or disconnects.
  connect.enabled = s.phase != WarpPhase::stopping;
  out.push_back(std::move(connect));
  out.push_back(button(pick(s, "Show Main Window", "显示主窗口"), MenuAction::showMainWindow, "Ctrl+O"));
  out.push_back(button(pick(s, "Per-App Rules & Launch", "应用分流 & 独立启动"), MenuAction::showAppRules));
  bool idle = s.phase == WarpPhase::disconnected || s.phase == WarpPhase::error;
  if (!s.isConnected && !s.connecting && idle)
    out.push_back(button(pick(s, "Recheck Conflicts", "重新检测冲突"), MenuAction::recheckConflicts));
  out.push_back(separator());

  out.push_back(languageMenu(s));
  out.push_back(themeMenu(s));
  out.push_back(separator());
  out.push_back(button(pick(s, "Quit Ostrel", "退出 Ostrel"), MenuAction::quit, "Ctrl+Q"));
  return out;
}

}  // namespace ostrel::ui::MenuBarPresenter
