// Two settings that reach a running connection without a new connect: the
// exit gateway (the daemon gets the new NAT64 prefix and restarts its tunnel,
// or the engine restarts) and, in the system proxy mode, the split mode (the
// relay's routing document and the system proxy settings follow). Neither
// reports a failure: the exit probe that follows a switch shows the result,
// and the health monitor deals with a tunnel that stays down.
//
// A disconnect or cancel during a switch ends it (stopHealthMonitor cancels
// exitSwitchTask_): the switch then neither brings the tunnel back nor marks
// the connection connected again.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

void WarpController::switchGatewayLive() {
  if (!isConnected() || connecting_ || phase_ == WarpPhase::preparing || phase_ == WarpPhase::startingEngine) return;
  if (!exitSwitchTask_) exitSwitchTask_ = newTask();
  (void)runGatewaySwitch(exitSwitchTask_);
}

QCoro::Task<> WarpController::runGatewaySwitch(TaskHandle task) {
  setPhase(WarpPhase::reconnecting);
  setDetail("Switching exit gateway…", "正在无缝切换出口节点…");
  std::string prefix(rawValue(nat64Gateway_));
  bool tun = connectionMode_ == ConnectionMode::realTun;
  bool useHttp2 = http2_;
  std::stop_token stop = task->stopToken();
  auto move = [link = deps_.daemon, eng = engine_, prefix, tun, useHttp2, stop] {
    if (!tun) {
      eng->stop();
      (void)eng->startSocks(useHttp2, stop);
      return;
    }
    (void)DaemonClient::setNAT64(prefix, link.sock);
    if (!stop.stop_requested()) (void)link.call("restart");
  };
  auto moving = detached(life(), std::move(move));
  co_await moving;
  auto settle = sleepFor(life(), deps_.timing.exitSwitchSettle);
  co_await settle;
  if (task->cancelled()) co_return;
  setPhase(WarpPhase::connected);
  refreshExit();
  refreshExitProbes();
}

void WarpController::reapplySplitRoutingWhileConnected() {
  if (!isConnected() || connectionMode_ != ConnectionMode::globalTun || !relayStarted_) return;
  (void)pushSplitMode(splitTunnelMode_, engine_->socksPort(), prefs().resolvedHttpProxyPort());
}

QCoro::Task<> WarpController::pushSplitMode(SplitTunnelMode split, int socksPort, int httpPort) {
  auto push = [this, relay = httpRelay_, split, socksPort, httpPort] {
    relay->updateRouting(httpPort, "127.0.0.1", socksPort, pacVariant(split), {});
    // A failed write still counts as applied, so that a disconnect restores
    // or switches off whatever part of it landed.
    (void)applySystemProxy(split, httpPort, socksPort);
  };
  auto pushing = detached(life(), std::move(push));
  co_await pushing;
  proxyApplied_ = true;
}

}  // namespace ostrel::app
