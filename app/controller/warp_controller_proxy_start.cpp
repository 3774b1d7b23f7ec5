// The mode start of one attempt. The TUN mode goes to startRealTun; the two
// proxy modes start the engine's SOCKS server, prove the exit through it and,
// for the system proxy mode, start the HTTP relay and switch the system proxy
// settings.
//
// HTTP/2 fallback: a call that may retry does so once when the QUIC probe
// fails, and once more from its error path when a start fails with an engine
// or relay error (not a probe failure, not a daemon error, not a cancel).
// The `http2` switch is left alone here; a retry that succeeds reports
// autoEnabledHttp2 and the success handler switches it on.
//
// Cancellation: the engine start, the probe and the port clearing take the
// attempt's stop token. A cancelled start returns at once without stopping
// anything itself; the cancel (or, for the limit, the failure handler) tears
// everything down once it has returned. An engine start that someone else's
// stop aborted counts as an engine error.
#include "app/controller/warp_controller.h"

#include "app/proxy/process_utils.h"

namespace ostrel::app {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string probeFailureText(const TraceProbe& p, AppLanguage language) {
  if (p.fetched) {
    std::string fields = "loc=" + p.loc + " colo=" + p.colo + " warp=" + p.warp + " ip=" + p.ip;
    return language == AppLanguage::chinese ? "隧道未走 WARP（" + fields + "）" : "Tunnel not via WARP (" + fields + ")";
  }
  if (p.error) return *p.error;
  return language == AppLanguage::chinese ? "WARP 出口探测失败" : "WARP exit probe failed";
}

}  // namespace

ProxyPAC::Variant pacVariant(SplitTunnelMode mode) {
  return mode == SplitTunnelMode::autoSplit ? ProxyPAC::Variant::autoSplit : ProxyPAC::Variant::full;
}

const std::vector<std::string>& fullModeBypassList() {
  static const std::vector<std::string> list = {"127.0.0.1",     "localhost",      "*.local",        "10.0.0.0/8",
                                                "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "<local>"};
  return list;
}

QCoro::Task<Result<StartOutcome>> WarpController::startTunnel(ConnectionMode mode, bool preferHttp2,
                                                              bool userRequestedHttp2, SplitTunnelMode splitMode,
                                                              int port, int httpPort,
                                                              std::shared_ptr<VadroEngine> eng,
                                                              std::shared_ptr<HttpSocksRelay> relay,
                                                              bool allowHttp2Retry, TaskHandle attempt) {
  ModeStart args{mode,           preferHttp2,     userRequestedHttp2, splitMode,         port, httpPort,
                 std::move(eng), std::move(relay), allowHttp2Retry,    std::move(attempt)};
  auto start = startTunnel(std::move(args));
  co_return co_await start;
}

QCoro::Task<Result<StartOutcome>> WarpController::startTunnel(ModeStart args) {
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  setPhase(WarpPhase::startingEngine);
  if (args.mode == ConnectionMode::realTun) {
    auto tun = startRealTun(args.preferHttp2, args.userRequestedHttp2, args.eng, args.allowHttp2Retry, args.attempt);
    co_return co_await tun;
  }
  ProxyStartFlags flags;
  auto steps = proxyModeSteps(args, flags);
  Result<StartOutcome> result = co_await steps;
  if (result) co_return result;
  auto errorPath = proxyModeErrorPath(std::move(args), flags, result.error());
  co_return co_await errorPath;
}

QCoro::Task<Result<StartOutcome>> WarpController::proxyModeSteps(ModeStart args, ProxyStartFlags& flags) {
  setDetail(q(L10n::startingSocks(args.preferHttp2, language())));
  std::stop_token stop = args.attempt->stopToken();
  auto engineStart = detached(workers_, life(), [eng = args.eng, http2 = args.preferHttp2, stop]() -> Result<void> {
    if (auto ready = eng->ensureReady(stop); !ready) return ready;
    return eng->startSocks(http2, stop);
  });
  Result<void> started = co_await engineStart;
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  if (!started) co_return started.error();

  setDetail("Probing WARP exit…", "探测 WARP 出口…");
  auto fetch =
      detached(workers_, life(), [fetch = deps_.fetchViaSocks, port = args.port, stop] { return fetch(port, stop); });
  TraceProbe probe = co_await fetch;
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();

  if (!probe.ok()) {
    auto clear = detached(workers_, life(), [eng = args.eng, port = args.port, wait = deps_.timing.portFreeWait,
                                             tools = deps_.tools, stop] {
      if (stop.stop_requested()) return;
      eng->stopProcessOnly();
      clearEnginePort(port, wait, *tools);
    });
    co_await clear;
    if (args.attempt->cancelled()) co_return ConnectError::cancelled();
    if (!args.allowHttp2Retry) co_return ConnectError::probeFailed(probeFailureText(probe, language()));
    setDetail("QUIC/probe failed — retrying with HTTP/2…", "QUIC/探测失败，自动改用 HTTP/2 重试…");
    ModeStart retry = args;
    retry.preferHttp2 = true;
    retry.allowHttp2Retry = false;
    auto retried = startTunnel(std::move(retry));
    co_return co_await retried;
  }

  StartOutcome outcome{probe, false, false, false, args.preferHttp2 && !args.userRequestedHttp2};
  if (args.mode == ConnectionMode::socks) {
    if (args.attempt->cancelled()) co_return ConnectError::cancelled();
    co_return outcome;
  }

  setDetail("Starting HTTP gateway…", "启动 HTTP 网关…");
  auto relayStart = detached(workers_, life(), [relay = args.relay, httpPort = args.httpPort, port = args.port,
                                                split = args.splitMode] {
    return relay->start(httpPort, "127.0.0.1", port, pacVariant(split), {});
  });
  Result<void> relayUp = co_await relayStart;
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  if (!relayUp) co_return relayUp.error();
  flags.relayStarted = true;

  setDetail("Applying system proxy…", "写入系统代理…");
  // A failed switch leaves the user's settings as they were and the
  // connection usable through the local proxies.
  flags.appliedProxy = switchSystemProxy(*deps_.systemProxy, args.splitMode, args.httpPort, args.port).ok();
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  outcome.relayStarted = true;
  outcome.appliedProxy = flags.appliedProxy;
  co_return outcome;
}

QCoro::Task<Result<StartOutcome>> WarpController::proxyModeErrorPath(ModeStart args, ProxyStartFlags flags,
                                                                     Error error) {
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  auto teardown = detached(workers_, life(), [eng = args.eng, relay = args.relay, relayStarted = flags.relayStarted,
                                              stop = args.attempt->stopToken()] {
    if (stop.stop_requested()) return;
    eng->stop();
    if (relayStarted) relay->stop();
  });
  co_await teardown;
  if (args.attempt->cancelled()) co_return ConnectError::cancelled();
  if (flags.appliedProxy) restoreSystemProxy();
  bool engineOrRelayError = !ConnectError::isConnectError(error) && !DaemonError::from(error);
  if (!args.allowHttp2Retry || !engineOrRelayError) co_return error;
  setDetail("Start failed — retrying with HTTP/2…", "启动失败，自动改用 HTTP/2 重试…");
  ModeStart retry = std::move(args);
  retry.preferHttp2 = true;
  retry.allowHttp2Retry = false;
  auto retried = startTunnel(std::move(retry));
  co_return co_await retried;
}

Result<void> switchSystemProxy(SystemProxy& proxy, SplitTunnelMode mode, int httpPort, int socksPort) {
  if (mode == SplitTunnelMode::autoSplit) return proxy.enableAutoSplit("127.0.0.1", httpPort, socksPort);
  return proxy.enableManualProxies("127.0.0.1", httpPort, socksPort, fullModeBypassList());
}

}  // namespace ostrel::app
