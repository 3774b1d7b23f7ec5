// The few values the kit receives from the rest of the app. The views pass the
// controller's phase and the interface language as integers in the declared
// order of WarpPhase and AppLanguage, so the kit does not depend on the
// controller or on the settings services.
#pragma once

namespace ostrel::kit {

enum class WarpPhase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };
enum class AppLanguage { english, chinese };

// Out-of-range values read as disconnected and English.
constexpr WarpPhase phaseFromInt(int value) {
  return value >= 0 && value <= static_cast<int>(WarpPhase::error) ? static_cast<WarpPhase>(value)
                                                                   : WarpPhase::disconnected;
}
constexpr AppLanguage languageFromInt(int value) {
  return value == static_cast<int>(AppLanguage::chinese) ? AppLanguage::chinese : AppLanguage::english;
}

}  // namespace ostrel::kit
