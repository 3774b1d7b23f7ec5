// The TUN-mode start: the engine configuration, the daemon's configuration,
// install or update, DNS mode, "start" and readiness, then the direct exit
// probe (the daemon's routes carry it into the tunnel) and the direct SOCKS
// gateway on the SOCKS port. A failure of the daemon steps is retried once
// with HTTP/2, which is switched on and saved first, so that the daemon's
// configuration carries the new transport.
//
// Cancellation (a cancel or the limit): every blocking step takes the
// attempt's stop token and ends soon after it, and nothing that acts on the
// daemon or the gateway runs once it is stopped. A cancelled start returns a
// cancellation without any "stop" or retry of its own: whoever cancelled it
// tears down once it has returned. The installer's prompt is closed too.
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
  std::stop_token stop = attempt->stopToken();
  auto ensure = detached(workers_, life(), [eng, stop] { return eng->ensureReady(stop); });
  Result<void> ready = co_await ensure;
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  if (!ready) co_return ready.error();

  if (deps_.daemon.isReachable()) setDetail("Starting real TUN (ostreld)…", "启动真全局 TUN（ostreld）…");
  else setDetail("Installing ostreld daemon (admin password once)…", "首次安装 ostreld 守护进程（仅此一次需管理员密码）…");

  auto daemonSteps = detached(
      workers_, life(),
      [link = deps_.daemon, sync = deps_.syncDaemonPreferences, install = deps_.ensureDaemonInstalled,
       dnsMode = prefs().daemonDNSMode(), dnsExtra = dnsExtraArgument(), limit = deps_.timing.daemonReadyLimit,
       poll = deps_.timing.daemonReadyPoll, stop]() -> Result<void> {
        Error cancelled = ConnectError::cancelled();
        if (stop.stop_requested()) return cancelled;
        sync();
        if (auto installed = install(stop); !installed) return installed;
        if (stop.stop_requested()) return cancelled;
        // A refused DNS mode leaves the tunnel usable; it does not end the start.
        (void)DaemonClient::setDNS(dnsMode, dnsExtra, link.sock, stop);
        if (stop.stop_requested()) return cancelled;
        auto reply = link.call("start", {}, stop);
        if (!reply) return reply.error();
        if (!reply->ok) return DaemonError::commandFailed(reply->msg.value_or("").empty() ? "start failed" : *reply->msg);
        auto status = DaemonClient::waitUntilReady(limit, link.sock, poll, stop);
        if (!status) return status.error();
        return {};
      });
  Result<void> daemonUp = co_await daemonSteps;
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  if (!daemonUp) {
    auto retry = retryRealTunWithHttp2(daemonUp.error(), userRequestedHttp2, eng, allowHttp2Retry, attempt);
    co_return co_await retry;
  }

  setDetail("Verifying real TUN (no proxy env)…", "验证真全局（无代理环境变量）…");
  auto fetch = detached(workers_, life(), [fetch = deps_.fetchDirect, stop] { return fetch(stop); });
  TraceProbe probe = co_await fetch;
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  if (!probe.ok()) {
    std::string message = probe.fetched ? "loc=" + probe.loc + " warp=" + probe.warp + " ip=" + probe.ip
                                        : probe.error.value_or("probe failed");
    auto stopTunnel = sendDaemonStop(attempt);
    co_await stopTunnel;
    auto stopAgain = sendDaemonStop(attempt);
    co_await stopAgain;
    co_return ConnectError::probeFailed(L10n::tunProbeFailed(message, language()));
  }

  int socksPort = prefs().resolvedSocksPort();
  auto gatewayStart =
      detached(workers_, life(), [gw = socksCompat_, socksPort, stop] { return gw->start(socksPort, stop); });
  Result<void> gateway = co_await gatewayStart;
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  // Applications set up for the SOCKS port lose it, the tunnel itself works.
  if (gateway) socksCompatStarted_ = true;
  co_return StartOutcome{probe, false, false, true, preferHttp2 && !userRequestedHttp2};
}

QCoro::Task<Result<StartOutcome>> WarpController::retryRealTunWithHttp2(Error error, bool userRequestedHttp2,
                                                                        std::shared_ptr<VadroEngine> eng,
                                                                        bool allowHttp2Retry, TaskHandle attempt) {
  if (!allowHttp2Retry) co_return error;
  auto stop = sendDaemonStop(attempt);
  co_await stop;
  if (attempt->cancelled()) co_return ConnectError::cancelled();
  setHttp2(true);
  syncDaemonPreferences();
  setDetail("QUIC/probe failed — retrying with HTTP/2…", "QUIC/探测失败，自动改用 HTTP/2 重试…");
  auto again = startRealTun(true, userRequestedHttp2, eng, false, attempt);
  co_return co_await again;
}

}  // namespace ostrel::app
