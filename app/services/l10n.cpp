/*
 * Builds the app's user-visible messages in English or Chinese, with the language argument alone
 * choosing between each pair of fixed texts. Messages with a variable part go through around,
 * which places the caller's text between a fixed opening and an optional closing, so both
 * languages are assembled the same way. Functions over an enumeration switch on every case and
 * return an empty text only for a value outside it. No function keeps state.
 */
#include "app/services/l10n.h"

namespace ostrel::app::L10n {

namespace {

// Every language other than Chinese gets the English text.
bool zh(AppLanguage language) { return language == AppLanguage::chinese; }

// english or chinese, each with the argument between its two halves.
std::string around(AppLanguage language, std::string_view en1, std::string_view zh1, std::string_view arg,
                   std::string_view en2 = "", std::string_view zh2 = "") {
  // Opening, then argument, then closing: launchFailed("timeout", chinese) gives "启动失败: timeout",
  // with an empty closing.
  std::string out(zh(language) ? zh1 : en1);
  out += arg;
  out += zh(language) ? zh2 : en2;
  return out;
}

// One phrase per conflict, with no separators; conflictBanner does the joining.
std::string_view hintText(ConflictHint hint, AppLanguage language) {
  bool z = zh(language);
  switch (hint) {
    case ConflictHint::disconnectOfficialWarp: return z ? "请先断开官方 WARP" : "Disconnect official WARP first";
    case ConflictHint::officialWarpInstalled:
      return z ? "已安装官方 WARP · 失败时可试 HTTP/2" : "Official WARP installed · try HTTP/2 on failure";
    case ConflictHint::tailscaleDNS:
      return z ? "Tailscale DNS · TUN 已排除 100.64/10（官方 WARP 常冲突）"
               : "Tailscale DNS · TUN excludes 100.64/10 (WARP usually fights TS)";
    case ConflictHint::tailscaleRunning:
      return z ? "Tailscale 可与 TUN 共存；官方 WARP 往往做不到"
               : "Tailscale OK with TUN; official WARP often conflicts";
  }
  // Reached only by a value outside the four cases.
  return "";
}

}  // namespace

// Only the custom mode has a Chinese title; the other modes read the same in both languages.
std::string dnsModeTitle(DaemonDNSModeOption mode, AppLanguage language) {
  switch (mode) {
    case DaemonDNSModeOption::off: return "Off";
    case DaemonDNSModeOption::cloudflare: return "CF";
    case DaemonDNSModeOption::adguard: return "AdGuard";
    case DaemonDNSModeOption::nextdns: return "NextDNS";
    case DaemonDNSModeOption::custom: return zh(language) ? "自定义" : "Custom";
  }
  return "";
}

std::string appRulesModeNotice(std::string_view modeTitle, AppLanguage language) {
  return around(language, "Current mode '", "当前为「", modeTitle,
                "': Transparent per-app split requires 'Real TUN'; or click 🚀 to launch app with proxy",
                "」模式：系统级透明分流需开启「真全局 (TUN)」；当前模式可点 🚀 独立拉起代理应用");
}

std::string launchFailed(std::string_view message, AppLanguage language) {
  return around(language, "Launch failed: ", "启动失败: ", message);
}

std::string status(WarpPhase phase, AppLanguage language) {
  bool z = zh(language);
  switch (phase) {
    case WarpPhase::disconnected: return z ? "未连接" : "Disconnected";
    case WarpPhase::preparing:
    // preparing and startingEngine share one word, so the user sees no difference between these
    // two phases.
    case WarpPhase::startingEngine: return z ? "连接中" : "Connecting";
    case WarpPhase::connected: return z ? "已连接" : "Connected";
    case WarpPhase::reconnecting: return z ? "重连中" : "Reconnecting";
    case WarpPhase::stopping: return z ? "断开中" : "Disconnecting";
    case WarpPhase::error: return z ? "出错" : "Error";
  }
  return "";
}

std::string appRulesCount(int64_t count, AppLanguage language) {
  return std::to_string(count) + (zh(language) ? " 个规则" : " rules");
}

// Two hints give their two phrases with one " · " between them and none at either end.
std::optional<std::string> conflictBanner(const std::vector<ConflictHint>& hints, AppLanguage language) {
  if (hints.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) out += " · ";
    out += hintText(hints[i], language);
  }
  return out;
}

// A current of 2 and a threshold of 5 give "Exit probe failed — retrying (2/5)" in English.
std::string exitProbeRetrying(int64_t current, int64_t threshold, AppLanguage language) {
  std::string counts = std::to_string(current) + "/" + std::to_string(threshold);
  return around(language, "Exit probe failed — retrying (", "出口探测失败 — 将自动重试（", counts, ")", "）");
}

std::string healIncomplete(std::string_view message, AppLanguage language) {
  return around(language, "Heal incomplete — will retry: ", "自愈未完全成功，稍后重试 — ", message);
}

std::string healFailed(std::string_view message, AppLanguage language) {
  return around(language, "Heal failed — will retry: ", "自愈失败，稍后重试 — ", message);
}

std::string exitProbeFailed(std::string_view message, AppLanguage language) {
  return around(language, "Exit probe failed: ", "出口探测失败：", message);
}

// There is no argument, so the two languages are chosen directly rather than through around.
std::string startingSocks(bool http2, AppLanguage language) {
  if (zh(language)) return http2 ? "启动 vadro SOCKS（HTTP/2）…" : "启动 vadro SOCKS（QUIC）…";
  return http2 ? "Starting vadro SOCKS (HTTP/2)…" : "Starting vadro SOCKS (QUIC)…";
}

std::string tunProbeFailed(std::string_view message, AppLanguage language) {
  return around(language, "TUN up but direct probe not via WARP (", "TUN 已启动但直连探测未走 WARP（", message,
                "). Go/OAuth may still fail.", "）。Go/OAuth 可能仍失败。");
}

// The seconds go between the opening and the closing, and the closing begins with "s", so 30 reads
// "(30s)".
std::string connectTimedOut(int64_t seconds, AppLanguage language) {
  return around(language, "Connect timed out (", "连接超时（", std::to_string(seconds),
                "s). Disconnect official WARP / check Tailscale DNS, or use Local SOCKS + HTTP/2.",
                "s）。请断开官方 WARP / 检查 Tailscale DNS，或改用仅本地 SOCKS + HTTP/2。");
}

}  // namespace ostrel::app::L10n
