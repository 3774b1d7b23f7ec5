/*
 * Builds the controller's exit lines from a trace probe, in Chinese or English by the interface
 * language, and picks the fastest NAT64 gateway from measured latencies; afterProbe chooses among
 * the failure, system-exit, possible-leak and connected lines.
 */
#include "app/controller/exit_texts.h"

#include "app/services/l10n.h"
#include "common/text.h"

namespace ostrel::app::ExitTexts {

namespace {

bool zh(AppLanguage language) { return language == AppLanguage::chinese; }

std::string locColoWarp(const TraceProbe& probe) { return probe.loc + "/" + probe.colo + " · WARP " + probe.warp; }

}  // namespace

std::string connected(const TraceProbe& probe, AppLanguage language) {
  return (zh(language) ? "已连接 · " : "Connected · ") + locColoWarp(probe);
}

std::string afterProbe(const TraceProbe& probe, bool throughConnection, AppLanguage language) {
  if (!probe.fetched) {
    if (throughConnection)
      return zh(language) ? "已连接但出口探测失败 — 隧道可能异常"
                          : "Connected but exit probe failed — tunnel may be unhealthy";
    return L10n::exitProbeFailed(probe.error.value_or(zh(language) ? "网络错误" : "network error"), language);
  }
  if (!throughConnection) return (zh(language) ? "系统出口 · " : "System exit · ") + locColoWarp(probe);
  // An empty warp field passes as healthy; any value other than on, whatever its letter case,
  // gives the leak line with the raw fields.
  if (!probe.warp.empty() && toLower(probe.warp) != "on") {
    std::string fields = "loc=" + probe.loc + " colo=" + probe.colo + " warp=" + probe.warp;
    return (zh(language) ? "隧道异常（可能泄漏）· " : "Tunnel anomaly (possible leak) · ") + fields;
  }
  return connected(probe, language);
}

std::string probeFailureReason(const TraceProbe& probe, AppLanguage language) {
  return probe.error.value_or(zh(language) ? "WARP 出口探测失败" : "WARP exit probe failed");
}

std::optional<NAT64Gateway> fastestGateway(const std::map<std::string, int>& latencies) {
  std::optional<NAT64Gateway> best;
  int bestMs = 0;
  for (const auto& [key, ms] : latencies) {
    // Latencies under 1 ms are skipped and only a strictly smaller one replaces the best, so
    // {a:40, b:40} picks a.
    if (ms < 1 || (best && ms >= bestMs)) continue;
    best = nat64GatewayFrom(key);
    bestMs = ms;
  }
  return best;
}

}  // namespace ostrel::app::ExitTexts
