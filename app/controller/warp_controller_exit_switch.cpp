// Two settings that reach a running connection without a new connect: the
// exit gateway (the daemon gets the new NAT64 prefix and restarts its tunnel,
// or the engine restarts) and, in the system proxy mode, the split mode (the
// relay's routing document and the system proxy settings follow). Neither
// reports a failure: the exit probe that follows a switch shows the result,
// and the health monitor deals with a tunnel that stays down.
//
// Both belong to the connection's live-change task, which a disconnect or
// cancel retires and waits for: a switch then neither brings the tunnel back
// nor marks the connection connected again, and a split re-apply never
// touches the system proxy after the disconnect has put it back.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

TaskHandle WarpController::liveChangeTask() {
  if (!liveChanges_) liveChanges_ = newTask();
  return liveChanges_;
}

void WarpController::switchGatewayLive() {
  if (closed_ || !isConnected() || connecting_ || phase_ == WarpPhase::preparing ||
      phase_ == WarpPhase::startingEngine)
    return;
  (void)runGatewaySwitch(liveChangeTask());
}

QCoro::Task<> WarpController::runGatewaySwitch(TaskHandle task) {
  TaskScope scope(task);
  setPhase(WarpPhase::reconnecting);
  setDetail("Switching exit gateway…", "正在无缝切换出口节点…");
  std::string prefix(rawValue(nat64Gateway_));
  bool tun = connectionMode_ == ConnectionMode::realTun;
  bool useHttp2 = http2_;
  std::stop_token stop = task->stopToken();
  auto move = [link = deps_.daemon, eng = engine_, prefix, tun, useHttp2, stop] {
    if (stop.stop_requested()) return;
    if (!tun) {
      eng->stop();
      if (!stop.stop_requested()) (void)eng->startSocks(useHttp2, stop);
      return;
    }
    (void)DaemonClient::setNAT64(prefix, link.sock, stop);
    if (!stop.stop_requested()) (void)link.call("restart", {}, stop);
  };
  auto moving = detached(workers_, life(), std::move(move));
  co_await moving;
  auto settle = sleepFor(life(), deps_.timing.exitSwitchSettle, task);
  co_await settle;
  if (task->cancelled()) co_return;
  setPhase(WarpPhase::connected);
  refreshExit();
  refreshExitProbes();
}

void WarpController::reapplySplitRoutingWhileConnected() {
  if (closed_ || !isConnected() || connectionMode_ != ConnectionMode::globalTun || !relayStarted_) return;
  (void)pushSplitMode(splitTunnelMode_, engine_->socksPort(), prefs().resolvedHttpProxyPort(), liveChangeTask());
}

QCoro::Task<> WarpController::pushSplitMode(SplitTunnelMode split, int socksPort, int httpPort, TaskHandle task) {
  TaskScope scope(task);
  auto push = [relay = httpRelay_, proxy = deps_.systemProxy, split, socksPort, httpPort,
               stop = task->stopToken()] {
    if (stop.stop_requested()) return false;
    relay->updateRouting(httpPort, "127.0.0.1", socksPort, pacVariant(split), {});
    if (stop.stop_requested()) return false;
    (void)switchSystemProxy(*proxy, split, httpPort, socksPort);
    return true;
  };
  auto pushing = detached(workers_, life(), std::move(push));
  // A failed write still counts as applied, so that a disconnect restores
  // or switches off whatever part of it landed; the disconnect that
  // cancelled the push reads the flag once the push has ended.
  if (co_await pushing) proxyApplied_ = true;
}

}  // namespace ostrel::app
