// The two loops that watch an established connection, and the self-heal.
//
// The status poll (TUN mode) keeps the daemon's interface and excludes
// fresh. The health monitor checks that traffic really leaves through the
// service; one failed check shows a notice, two in a row restart the tunnel
// (the daemon's in TUN mode, the engine process in the proxy modes) and probe
// again. A heal's results count only while healGeneration is the one it
// started with and the phase is still connected or reconnecting:
// stopHealthMonitor (cancel, disconnect) moves the generation on.
//
// A check and its heal belong to the monitor's task: they hand its stop
// token to the daemon exchanges, the engine restart and the probes, and act
// on nothing once it is cancelled. stopHealthMonitor retires the task, so
// that a disconnect waits for a heal under way before it tears down.
#include "app/controller/exit_texts.h"
#include "app/controller/warp_controller.h"

namespace ostrel::app {

namespace {

constexpr int64_t kHealThreshold = 2;

}  // namespace

void WarpController::startStatusPolling() {
  if (statusPollTask_) statusPollTask_->cancel();
  if (closed_) return;
  statusPollTask_ = newTask();
  (void)statusPollLoop(statusPollTask_);
}

QCoro::Task<> WarpController::statusPollLoop(TaskHandle task) {
  TaskScope scope(task);
  while (!task->cancelled()) {
    if (connectionMode_ == ConnectionMode::realTun) {
      // The ping blocks the main thread, at most for the client's own limit.
      auto pong = deps_.daemon.call("ping");
      if (pong && pong->status) (void)fetchDaemonStatus(task);
    }
    auto pause = sleepFor(life(), deps_.timing.statusPollInterval, task);
    co_await pause;
  }
}

void WarpController::clearTunStatus() {
  setTunIface(QString());
  if (statusPollTask_) statusPollTask_->cancel();
  statusPollTask_.reset();
}

void WarpController::startHealthMonitor() {
  retire(healthPollTask_);
  consecutiveHealthFails_ = 0;
  healing_ = false;
  if (closed_) return;
  healthPollTask_ = newTask();
  (void)healthLoop(healthPollTask_);
}

QCoro::Task<> WarpController::healthLoop(TaskHandle task) {
  TaskScope scope(task);
  auto firstDelay = sleepFor(life(), deps_.timing.healthFirstDelay, task);
  co_await firstDelay;
  while (!task->cancelled()) {
    auto check = runHealthCheck(task);
    co_await check;
    auto pause = sleepFor(life(), deps_.timing.healthInterval, task);
    co_await pause;
  }
}

// Also ends the live changes of the connection (exit switches, split
// re-applies): the teardown that follows waits for both.
void WarpController::stopHealthMonitor() {
  retire(healthPollTask_);
  retire(liveChanges_);
  consecutiveHealthFails_ = 0;
  healing_ = false;
  ++healGeneration_;
}

QCoro::Task<> WarpController::runHealthCheck(TaskHandle monitor) {
  if (!isConnected() || healing_ || connecting_) co_return;
  auto probe = probeTunnelHealthy(monitor);
  bool healthy = co_await probe;
  if (monitor->cancelled()) co_return;
  if (!healthy) {
    ++consecutiveHealthFails_;
    if (consecutiveHealthFails_ >= kHealThreshold) {
      auto heal = healTunnel(monitor);
      co_await heal;
    } else if (phase_ == WarpPhase::connected) {
      setDetail(QString::fromStdString(L10n::exitProbeRetrying(consecutiveHealthFails_, kHealThreshold, language())));
    }
    co_return;
  }
  int64_t failedBefore = consecutiveHealthFails_;
  consecutiveHealthFails_ = 0;
  if (phase_ == WarpPhase::reconnecting) {
    setPhase(WarpPhase::connected);
    setDetail("Tunnel recovered", "隧道已恢复");
    refreshExit();
  } else if (failedBefore >= 1 && phase_ == WarpPhase::connected) {
    refreshExit();
  }
}

QCoro::Task<TraceProbe> WarpController::probeExitOnce(bool viaSocks, int socksPort, TaskHandle task) {
  auto fetch = [viaSocks, socksPort, viaProxy = deps_.fetchViaSocks, direct = deps_.fetchDirect,
                stop = task->stopToken()] { return viaSocks ? viaProxy(socksPort, stop) : direct(stop); };
  auto probe = detached(workers_, life(), std::move(fetch), WorkPriority::utility);
  co_return co_await probe;
}

QCoro::Task<bool> WarpController::probeTunnelHealthy(TaskHandle monitor) {
  if (connectionMode_ != ConnectionMode::realTun) {
    if (!engine_->isRunning()) co_return false;
    auto viaSocks = probeExitOnce(true, engine_->socksPort(), monitor);
    TraceProbe probe = co_await viaSocks;
    co_return probe.healthy();
  }
  if (!tunStarted_) co_return false;
  auto ask = [link = deps_.daemon, stop = monitor->stopToken()]() -> Result<DaemonClient::Status> {
    auto reply = link.call("status", {}, stop);
    if (!reply) return reply.error();
    return reply->status.value_or(DaemonClient::Status{});
  };
  auto asked = detached(workers_, life(), std::move(ask), WorkPriority::utility);
  Result<DaemonClient::Status> status = co_await asked;
  // A daemon that says its tunnel is down needs no trace request; one that
  // does not answer leaves the decision to the trace page.
  if (status && status->connected == false) co_return false;
  auto direct = probeExitOnce(false, 0, monitor);
  TraceProbe probe = co_await direct;
  co_return probe.healthy();
}

QCoro::Task<Result<void>> WarpController::restartTunnel(ConnectionMode mode, bool http2, TaskHandle task) {
  std::stop_token stop = task->stopToken();
  Error cancelled = ConnectError::cancelled();
  if (mode == ConnectionMode::realTun) {
    auto restart = [link = deps_.daemon, limit = deps_.timing.healReadyLimit, poll = deps_.timing.daemonReadyPoll,
                    stop, cancelled]() -> Result<void> {
      if (stop.stop_requested()) return cancelled;
      auto reply = link.call("restart", {}, stop);
      if (!reply) return reply.error();
      if (!reply->ok) return DaemonError::commandFailed(reply->msg.value_or("").empty() ? "restart failed" : *reply->msg);
      auto ready = DaemonClient::waitUntilReady(limit, link.sock, poll, stop);
      if (!ready) return ready.error();
      return {};
    };
    auto restarted = detached(workers_, life(), std::move(restart));
    co_return co_await restarted;
  }
  auto restart = [eng = engine_, http2, stop, cancelled]() -> Result<void> {
    if (stop.stop_requested()) return cancelled;
    eng->stop();
    if (stop.stop_requested()) return cancelled;
    if (auto ready = eng->ensureReady(stop); !ready) return ready;
    if (stop.stop_requested()) return cancelled;
    return eng->startSocks(http2, stop);
  };
  auto restarted = detached(workers_, life(), std::move(restart));
  co_return co_await restarted;
}

QCoro::Task<> WarpController::healTunnel(TaskHandle monitor) {
  if (healing_ || !isConnected()) co_return;
  healing_ = true;
  const int64_t generation = healGeneration_;
  auto stillHealing = [this, generation, monitor] {
    return healGeneration_ == generation && isConnected() && !monitor->cancelled();
  };
  // A stale heal leaves `healing` to the monitor that replaced it.
  auto endHeal = [this, generation] {
    if (healGeneration_ == generation) healing_ = false;
  };
  consecutiveHealthFails_ = 0;
  setPhase(WarpPhase::reconnecting);
  setDetail("Tunnel unhealthy — self-healing…", "隧道异常，正在自愈…");
  const ConnectionMode mode = connectionMode_;
  const bool useHttp2 = http2_;
  const int socksPort = engine_->socksPort();
  // A disconnect that came in while the heal announced itself has ended it.
  if (!stillHealing()) {
    endHeal();
    co_return;
  }

  auto restart = restartTunnel(mode, useHttp2, monitor);
  Result<void> restarted = co_await restart;
  if (!restarted) {
    if (stillHealing()) {
      setDetail(QString::fromStdString(L10n::healFailed(describe(restarted.error(), language()), language())));
      consecutiveHealthFails_ = 1;
    }
    endHeal();
    co_return;
  }
  if (!stillHealing()) {
    endHeal();
    co_return;
  }
  const bool tun = mode == ConnectionMode::realTun;
  auto exitProbe = probeExitOnce(!tun, socksPort, monitor);
  TraceProbe probe = co_await exitProbe;
  if (!stillHealing()) {
    endHeal();
    co_return;
  }
  if (probe.healthy()) {
    setPhase(WarpPhase::connected);
    setDetail(QString::fromStdString(ExitTexts::connected(probe, language())));
    applyProbe(probe);
    if (tun) refreshDaemonStatus();
  } else {
    setDetail(QString::fromStdString(L10n::healIncomplete(ExitTexts::probeFailureReason(probe, language()), language())));
    consecutiveHealthFails_ = 1;
  }
  endHeal();
}

}  // namespace ostrel::app
