// The rules of the app's two scenes: the self-test switch of the command
// line, the main window's colour scheme from the theme setting, and the
// menu-bar icon by phase. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/services/model_enums.h"

namespace ostrel::ui {

enum class ColorScheme { light, dark };
enum class LabelColor { primary, secondary, orange };

struct MenuBarIcon {
  std::string symbol;
  LabelColor color = LabelColor::secondary;
  bool operator==(const MenuBarIcon&) const = default;
};

namespace ScenePresenter {

inline constexpr const char* kSelfTestSwitch = "--verify-socks-lifecycle";

// Any argument, the program's own path included, that is exactly the switch.
bool selfTestRequested(const std::vector<std::string>& arguments);
// "light" and "dark" fix the scheme; every other text leaves it to the system.
std::optional<ColorScheme> preferredScheme(const std::string& themeRaw);
// The scheme the window shows: the preference, else the system's.
ColorScheme effectiveScheme(const std::string& themeRaw, ColorScheme system);
MenuBarIcon menuBarIcon(app::WarpPhase phase);

}  // namespace ScenePresenter

}  // namespace ostrel::ui
