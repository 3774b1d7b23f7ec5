// The user-visible messages shared across the app, in English and Chinese,
// chosen by the language argument. Every function is pure and total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/model_enums.h"

namespace ostrel::app {

// Conflicts with other VPN software, as the conflict detector reports them.
enum class ConflictHint { disconnectOfficialWarp, officialWarpInstalled, tailscaleDNS, tailscaleRunning };

namespace L10n {

std::string dnsModeTitle(DaemonDNSModeOption mode, AppLanguage language);
std::string appRulesModeNotice(std::string_view modeTitle, AppLanguage language);
std::string launchFailed(std::string_view message, AppLanguage language);
std::string status(WarpPhase phase, AppLanguage language);
std::string appRulesCount(int64_t count, AppLanguage language);
// Nothing for an empty list; else every hint's text, in order, joined by " · ".
std::optional<std::string> conflictBanner(const std::vector<ConflictHint>& hints, AppLanguage language);
std::string exitProbeRetrying(int64_t current, int64_t threshold, AppLanguage language);
std::string healIncomplete(std::string_view message, AppLanguage language);
std::string healFailed(std::string_view message, AppLanguage language);
std::string exitProbeFailed(std::string_view message, AppLanguage language);
std::string startingSocks(bool http2, AppLanguage language);
std::string tunProbeFailed(std::string_view message, AppLanguage language);
std::string connectTimedOut(int64_t seconds, AppLanguage language);

}  // namespace L10n

}  // namespace ostrel::app
