// The TUN-mode start: the engine configuration, the daemon's configuration,
// install or update, DNS mode, "start" and readiness, then the direct exit
// probe (the daemon's routes carry it into the tunnel) and the direct SOCKS
// gateway on the SOCKS port. A failure of the daemon steps is retried once
// with HTTP/2, which is switched on and saved first, so that the daemon's
// configuration carries the new transport.
//
// Cancellation is noticed only at the start and after the daemon steps; the
// blocking steps themselves run to their end.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

// The second value of "dns": the NextDNS profile or the custom upstream, when
// stored and not empty.
std::optional<std::string> WarpController::dnsExtraArgument() const {
  std::string mode = prefs().daemonDNSMode();
  const char* key = mode == "nextdns" ? keys::kDaemonDNSProfile : mode == "custom" ? keys::kDaemonDNSCustom : nullptr;
  if (!key) return std::nullopt;
  std::string value = deps_.settings->string(key).value_or("");
  if (value.empty()) return std::nullopt;
  return value;
}

QCoro::Task<Result<StartOutcome>> WarpController::startRealTun(bool preferHttp2, bool userRequestedHttp2,
                                                               std::shared_ptr<VadroEngine> eng,
                                                               bool allowHttp2Retry, TaskHandle attempt) {
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  setDetail("Checking vadro config…", "检查 vadro 配置…");
  auto ensure = detached(life(), [eng] { return eng->ensureReady(); });
  Result<void> ready = co_await ensure;
  if (!ready) co_return ConnectError::isCancellation(ready.error()) ? ConnectError::cancelled() : ready.error();

  if (deps_.daemon.isReachable()) setDetail("Starting real TUN (ostreld)…", "启动真全局 TUN（ostreld）…");
  else setDetail("Installing ostreld daemon (admin password once)…", "首次安装 ostreld 守护进程（仅此一次需管理员密码）…");

  auto daemonSteps = detached(
      life(), [link = deps_.daemon, sync = deps_.syncDaemonPreferences, install = deps_.ensureDaemonInstalled,
               dnsMode = prefs().daemonDNSMode(), dnsExtra = dnsExtraArgument(), limit = deps_.timing.daemonReadyLimit,
               poll = deps_.timing.daemonReadyPoll]() -> Result<void> {
        sync();
        if (auto installed = install(); !installed) return installed;
        // A refused DNS mode leaves the tunnel usable; it does not end the start.
        (void)DaemonClient::setDNS(dnsMode, dnsExtra, link.sock);
        auto reply = link.call("start");
        if (!reply) return reply.error();
        if (!reply->ok) return DaemonError::commandFailed(reply->msg.value_or("").empty() ? "start failed" : *reply->msg);
        auto status = DaemonClient::waitUntilReady(limit, link.sock, poll);
        if (!status) return status.error();
        return {};
      });
  Result<void> daemonUp = co_await daemonSteps;
  if (!daemonUp) {
    auto retry = retryRealTunWithHttp2(daemonUp.error(), userRequestedHttp2, eng, allowHttp2Retry, attempt);
    co_return co_await retry;
  }

  setDetail("Verifying real TUN (no proxy env)…", "验证真全局（无代理环境变量）…");
  auto fetch = detached(life(), [fetch = deps_.fetchDirect] { return fetch(); });
  TraceProbe probe = co_await fetch;
  if (attempt->cancelled()) {
    auto stop = sendDaemonStop();
    co_await stop;
    co_return ConnectError::cancelled();
  }
  if (!probe.ok()) {
    std::string message = probe.fetched ? "loc=" + probe.loc + " warp=" + probe.warp + " ip=" + probe.ip
                                        : probe.error.value_or("probe failed");
    auto stop = sendDaemonStop();
    co_await stop;
    auto stopAgain = sendDaemonStop();
    co_await stopAgain;
    co_return ConnectError::probeFailed(L10n::tunProbeFailed(message, language()));
  }

  int socksPort = prefs().resolvedSocksPort();
  auto gatewayStart = detached(life(), [gw = socksCompat_, socksPort] { return gw->start(socksPort); });
  Result<void> gateway = co_await gatewayStart;
  // Applications set up for the SOCKS port lose it, the tunnel itself works.
  if (gateway) socksCompatStarted_ = true;
  co_return StartOutcome{probe, false, false, true, preferHttp2 && !userRequestedHttp2};
}

QCoro::Task<Result<StartOutcome>> WarpController::retryRealTunWithHttp2(Error error, bool userRequestedHttp2,
                                                                        std::shared_ptr<VadroEngine> eng,
                                                                        bool allowHttp2Retry, TaskHandle attempt) {
  if (!allowHttp2Retry) co_return ConnectError::isCancellation(error) ? ConnectError::cancelled() : error;
  auto stop = sendDaemonStop();
  co_await stop;
  setHttp2(true);
  syncDaemonPreferences();
  setDetail("QUIC/probe failed — retrying with HTTP/2…", "QUIC/探测失败，自动改用 HTTP/2 重试…");
  auto again = startRealTun(true, userRequestedHttp2, eng, false, attempt);
  Result<StartOutcome> retried = co_await again;
  if (!retried && ConnectError::isCancellation(retried.error())) co_return ConnectError::cancelled();
  co_return retried;
}

}  // namespace ostrel::app
