// The rules of the menu-bar menu: which items it shows, in which order, with
// which titles, enablement, marks and shortcuts, from one snapshot of the
// controller, the traffic monitor and the two view settings. Pure; the menu
// widget only turns the model into actions.
#pragma once

#include <string>
#include <vector>

#include "app/services/model_enums.h"

namespace ostrel::ui {

// What the menu reads, taken each time it is built.
struct MenuBarState {
  app::WarpPhase phase = app::WarpPhase::disconnected;
  bool connecting = false;
  bool isConnected = false;
  std::string detail;
  bool conflictBlocking = false;
  std::string exitIp = "\u2014";
  std::string exitLoc = "\u2014";
  std::string exitColo = "\u2014";
  double downSpeed = 0;
  double upSpeed = 0;
  std::string languageRaw = "en";
  std::string themeRaw = "system";
};

// The action behind an item; none for text lines, separators and submenus.
enum class MenuAction {
  none,
  toggle,
  showMainWindow,
  showAppRules,
  recheckConflicts,
  setLanguage,  // value: the "ui_language" text
  setTheme,     // value: the "ostrel_ui_theme" text
  quit,
};

enum class MenuItemKind { text, button, separator, submenu };
enum class MenuTextStyle { plain, headline, secondary, caption };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::button;
  std::string title;
  MenuTextStyle style = MenuTextStyle::plain;
  MenuAction action = MenuAction::none;
  std::string value;
  bool enabled = true;
  bool marked = false;
  std::string icon;      // a platform symbol name, or ""
  std::string shortcut;  // a key sequence in portable text ("Ctrl+Shift+C"), or ""
  std::vector<MenuItem> children;

  bool operator==(const MenuItem&) const = default;
};

namespace MenuBarPresenter {

app::AppLanguage language(const std::string& languageRaw);
std::string statusLine(const MenuBarState& s);
std::string subtitleLine(const MenuBarState& s);
std::string shortExit(const MenuBarState& s);
std::string menuConnectTitle(const MenuBarState& s);
std::string speedLine(const MenuBarState& s);
// The whole menu, top to bottom.
std::vector<MenuItem> items(const MenuBarState& s);

}  // namespace MenuBarPresenter

}  // namespace ostrel::ui
