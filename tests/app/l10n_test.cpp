/*
 * Checks that L10n renders each message, DNS mode title, connection phase and conflict banner as
 * fixed English and Chinese text, comparing each result with an exact expected string. Message
 * helpers splice their argument (a name, a count, a flag or a reason) into a per-language
 * template. Status titles and banners instead map enum values to text. Most checks are
 * table-driven, so a new case is one more row.
 */
#include "app/services/l10n.h"

#include <gtest/gtest.h>

using namespace ostrel::app;

namespace {
// Short aliases for the language argument, so each table row fits on a line or two.
constexpr AppLanguage en = AppLanguage::english;
constexpr AppLanguage zh = AppLanguage::chinese;
}  // namespace

TEST(L10n, MessagesInBothLanguages) {
  // got is built while the table is initialised, so each L10n call runs once, before any
  // comparison.
  struct Case {
    std::string got;
    const char* want;
  };
  // The counts are not pluralised: appRulesCount gives "1 rules" and "0 rules" alike.
  // startingSocks(true) selects the HTTP/2 wording and startingSocks(false) the QUIC wording.
  const Case table[] = {
      {L10n::appRulesModeNotice("Local SOCKS", en),
       "Current mode 'Local SOCKS': Transparent per-app split requires 'Real TUN'; or click 🚀 to launch app with "
       "proxy"},
      {L10n::appRulesModeNotice("本地 SOCKS", zh),
       "当前为「本地 SOCKS」模式：系统级透明分流需开启「真全局 (TUN)」；当前模式可点 🚀 独立拉起代理应用"},
      {L10n::launchFailed("boom", en), "Launch failed: boom"},
      {L10n::launchFailed("boom", zh), "启动失败: boom"},
      {L10n::appRulesCount(1, en), "1 rules"},
      {L10n::appRulesCount(0, en), "0 rules"},
      {L10n::appRulesCount(12, zh), "12 个规则"},
      {L10n::exitProbeRetrying(1, 2, en), "Exit probe failed — retrying (1/2)"},
      {L10n::exitProbeRetrying(1, 2, zh), "出口探测失败 — 将自动重试（1/2）"},
      {L10n::healIncomplete("x", en), "Heal incomplete — will retry: x"},
      {L10n::healIncomplete("x", zh), "自愈未完全成功，稍后重试 — x"},
      {L10n::healFailed("x", en), "Heal failed — will retry: x"},
      {L10n::healFailed("x", zh), "自愈失败，稍后重试 — x"},
      {L10n::exitProbeFailed("x", en), "Exit probe failed: x"},
      {L10n::exitProbeFailed("x", zh), "出口探测失败：x"},
      {L10n::startingSocks(true, en), "Starting vadro SOCKS (HTTP/2)…"},
      {L10n::startingSocks(false, en), "Starting vadro SOCKS (QUIC)…"},
      {L10n::startingSocks(true, zh), "启动 vadro SOCKS（HTTP/2）…"},
      {L10n::startingSocks(false, zh), "启动 vadro SOCKS（QUIC）…"},
      {L10n::tunProbeFailed("warp=off", en),
       "TUN up but direct probe not via WARP (warp=off). Go/OAuth may still fail."},
      {L10n::tunProbeFailed("warp=off", zh), "TUN 已启动但直连探测未走 WARP（warp=off）。Go/OAuth 可能仍失败。"},
      {L10n::connectTimedOut(90, en),
       "Connect timed out (90s). Disconnect official WARP / check Tailscale DNS, or use Local SOCKS + HTTP/2."},
      {L10n::connectTimedOut(90, zh),
       "连接超时（90s）。请断开官方 WARP / 检查 Tailscale DNS，或改用仅本地 SOCKS + HTTP/2。"},
  };
  // got is a std::string and want a const char*, so EXPECT_EQ compares the text, not the pointers.
  for (const auto& c : table) EXPECT_EQ(c.got, c.want);
}

TEST(L10n, DnsModeTitles) {
  // Both arrays must hold one title per option, in the order allCases returns, because the loop
  // indexes them by that position.
  const char* english[] = {"Off", "CF", "AdGuard", "NextDNS", "Custom"};
  // Only the custom option is translated; the provider names read the same in both languages.
  const char* chinese[] = {"Off", "CF", "AdGuard", "NextDNS", "自定义"};
  for (size_t i = 0; i < allCases<DaemonDNSModeOption>().size(); ++i) {
    EXPECT_EQ(L10n::dnsModeTitle(allCases<DaemonDNSModeOption>()[i], en), english[i]);
    EXPECT_EQ(L10n::dnsModeTitle(allCases<DaemonDNSModeOption>()[i], zh), chinese[i]);
  }
}

TEST(L10n, PhaseTitles) {
  struct Case {
    WarpPhase phase;
    const char* english;
    const char* chinese;
  };
  // preparing and startingEngine share one title, so a title does not identify a single phase.
  const Case table[] = {
      {WarpPhase::disconnected, "Disconnected", "未连接"},
      {WarpPhase::preparing, "Connecting", "连接中"},
      {WarpPhase::startingEngine, "Connecting", "连接中"},
      {WarpPhase::connected, "Connected", "已连接"},
      {WarpPhase::reconnecting, "Reconnecting", "重连中"},
      {WarpPhase::stopping, "Disconnecting", "断开中"},
      {WarpPhase::error, "Error", "出错"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(L10n::status(c.phase, en), c.english);
    EXPECT_EQ(L10n::status(c.phase, zh), c.chinese);
  }
}

TEST(L10n, ConflictBanner) {
  // No hints give nullopt, not an empty string, so the caller can hide the banner entirely.
  EXPECT_EQ(L10n::conflictBanner({}, en), std::nullopt);
  EXPECT_EQ(L10n::conflictBanner({ConflictHint::officialWarpInstalled, ConflictHint::tailscaleRunning}, en),
            "Official WARP installed · try HTTP/2 on failure · Tailscale OK with TUN; official WARP often conflicts");
  // Each hint adds its own text in the order given, joined with " · ". A repeated hint is kept and
  // appears again, as the trailing repeat of disconnectOfficialWarp shows.
  EXPECT_EQ(
      L10n::conflictBanner(
          {ConflictHint::disconnectOfficialWarp, ConflictHint::tailscaleDNS, ConflictHint::disconnectOfficialWarp}, zh),
      "请先断开官方 WARP · Tailscale DNS · TUN 已排除 100.64/10（官方 WARP 常冲突） · 请先断开官方 WARP");
  EXPECT_EQ(L10n::conflictBanner({ConflictHint::tailscaleDNS}, en),
            "Tailscale DNS · TUN excludes 100.64/10 (WARP usually fights TS)");
  EXPECT_EQ(L10n::conflictBanner({ConflictHint::officialWarpInstalled, ConflictHint::tailscaleRunning}, zh),
            "已安装官方 WARP · 失败时可试 HTTP/2 · Tailscale 可与 TUN 共存；官方 WARP 往往做不到");
}
