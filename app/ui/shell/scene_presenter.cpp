/*
 * Pure functions from raw inputs to view choices, with no state.
 */
#include "app/ui/shell/scene_presenter.h"

#include <algorithm>

namespace ostrel::ui::ScenePresenter {

bool selfTestRequested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kSelfTestSwitch) != arguments.end();
}

// The match is exact and case-sensitive: "Dark" or "" give nullopt, so effectiveScheme("Dark",
// ColorScheme::light) returns light.
std::optional<ColorScheme> preferredScheme(const std::string& themeRaw) {
  if (themeRaw == "light") return ColorScheme::light;
  if (themeRaw == "dark") return ColorScheme::dark;
  return std::nullopt;
}

ColorScheme effectiveScheme(const std::string& themeRaw, ColorScheme system) {
  return preferredScheme(themeRaw).value_or(system);
}

// Disconnected, connected and error each have their own symbol; the listed transitional phases
// break out of the switch.
MenuBarIcon menuBarIcon(app::WarpPhase phase) {
  using app::WarpPhase;
  switch (phase) {
    case WarpPhase::disconnected:
      return {"shield", LabelColor::secondary};
    case WarpPhase::connected:
      return {"checkmark.shield.fill", LabelColor::primary};
    case WarpPhase::error:
      return {"exclamationmark.shield", LabelColor::orange};
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting:
    case WarpPhase::stopping:
      break;
  }
  // Every transitional phase shows the half-filled shield in the secondary colour.
  return {"shield.lefthalf.filled", LabelColor::secondary};
}

}  // namespace ostrel::ui::ScenePresenter
