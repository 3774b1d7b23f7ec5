// The connection attempt: connect races the mode start against its limit,
// the success handler publishes the connection and starts the monitors, the
// failure handler tears everything down, and cancel and disconnect end an
// attempt or a connection.
//
// Staleness: every attempt carries the generation it was started with; a
// result that arrives after connectGeneration moved on (cancel, a newer
// connect) is dropped, because whatever moved it did the teardown. Whether an
// attempt was cancelled is read from its own handle, never from an error: an
// engine start that someone else's stop aborted is a failure like any other.
//
// Ordering: cancel and disconnect retire the work they end (the attempt, the
// health monitor with its heal, the live changes) and wait, at most
// cancelWait, for it to end before they tear down; a cancelled flow does no
// teardown of its own. When teardowns overlap, only the last one to end
// reports, so that no connect can begin while one of them still acts.
//
// A disconnect in the TUN mode says "Disconnected" only once a daemon has
// answered its stop: one that died during it may have left the machine's
// resolver and routes behind, and only the daemon that follows it has given
// them back by the time it answers.
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include "app/controller/warp_controller.h"

#include "app/controller/exit_texts.h"
#include "common/event.h"

namespace ostrel::app {

namespace {

using Clock = std::chrono::steady_clock;

QString q(const std::string& text) { return QString::fromStdString(text); }

// "stop" to the daemon; an error when no daemon answered it.
Result<void> askDaemonToStop(const DaemonLink& link, std::stop_token stop = {}) {
  auto reply = link.call("stop", {}, std::move(stop));
  if (!reply) return reply.error();
  return {};
}

// A daemon that died before it answered the stop may have left the resolver
// on its DNS proxy, which is gone with it, and its routes in the table. The
// one launchd starts in its place gives them back before it serves anyone:
// the stop goes again until a daemon answers, within limit. The last error
// when none did.
Result<void> stopOnceADaemonIsBack(DaemonLink link, Error last, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds pause, std::stop_token stop) {
  auto deadline = Clock::now() + limit;
  while (sleepUnlessStopped(pause, stop)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    link.limits.exchange = std::min(link.limits.exchange, left);
    auto answered = askDaemonToStop(link, stop);
    if (answered) return answered;
    if (stop.stop_requested()) break;
    last = answered.error();
  }
  return last;
}

}  // namespace

void WarpController::connect() {
  // A teardown under way still acts on the engine, the relay and the daemon.
  if (connecting_ || closed_ || phase_ == WarpPhase::stopping) return;
  NetworkConflictDetector::Report report = deps_.scanConflicts();
  applyConflictReport(report);
  if (report.officialConnected) {
    setPhase(WarpPhase::disconnected);
    setDetail("Disconnect official WARP first", "请先断开官方 WARP");
    return;
  }
  setConnecting(true);
  int64_t generation = ++connectGeneration_;
  setPhase(WarpPhase::preparing);
  setDetail("Checking vadro…", "Checking vadro…");
  clearExitDisplay();
  AttemptSnapshot snapshot{connectionMode_, http2_,       splitTunnelMode_, engine_->socksPort(),
                           prefs().resolvedHttpProxyPort(), engine_, httpRelay_, socksCompat_, generation,
                           deps_.timing.connectLimit};
  TaskHandle attempt = newTask();
  connectTask_ = attempt;
  (void)runAttempt(std::move(snapshot), std::move(attempt));
}

QCoro::Task<> WarpController::runAttempt(AttemptSnapshot snapshot, TaskHandle attempt) {
  TaskScope scope(attempt);
  // The attempt begins once connect has returned, as a task of its own.
  auto begin = sleepFor(life(), std::chrono::milliseconds(0));
  co_await begin;
  auto race = raceAgainstLimit(snapshot, attempt);
  Result<StartOutcome> result = co_await race;
  if (result) {
    handleSuccess(snapshot, attempt, result.value());
  } else {
    auto failure = handleFailure(std::move(snapshot), attempt, result.error());
    co_await failure;
  }
}

// The start runs under a handle of its own that both a cancel of the attempt
// and the limit cancel; its blocking steps end soon after either, and the
// race is decided once it has returned.
QCoro::Task<Result<StartOutcome>> WarpController::raceAgainstLimit(const AttemptSnapshot& snapshot,
                                                                   TaskHandle attempt) {
  TaskHandle start = newTask();
  attempt->onCancel([start] { start->cancel(); });
  auto limitReached = std::make_shared<bool>(false);
  auto startEnded = std::make_shared<bool>(false);
  QTimer::singleShot(snapshot.limit, QCoreApplication::instance(), [start, limitReached, startEnded] {
    if (*startEnded) return;
    *limitReached = true;
    start->cancel();
  });
  auto started = startTunnel(snapshot.mode, snapshot.http2, snapshot.http2, snapshot.splitMode, snapshot.socksPort,
                             snapshot.httpPort, snapshot.engine, snapshot.relay, !snapshot.http2, start);
  Result<StartOutcome> result = co_await started;
  *startEnded = true;
  if (*limitReached && !attempt->cancelled()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(snapshot.limit).count();
    co_return ConnectError::timedOut(seconds, language());
  }
  co_return result;
}

void WarpController::handleSuccess(const AttemptSnapshot& snapshot, const TaskHandle& attempt,
                                   const StartOutcome& outcome) {
  if (snapshot.generation != connectGeneration_ || attempt->cancelled()) return;
  proxyApplied_ = outcome.appliedProxy;
  relayStarted_ = outcome.relayStarted;
  tunStarted_ = outcome.tunStarted;
  if (outcome.autoEnabledHttp2) setHttp2(true);
  setPhase(WarpPhase::connected);
  const TraceProbe& p = outcome.probe;
  setDetail(QString::fromStdString(ExitTexts::connected(p, language())));
  applyProbe(p);
  setSocksEndpoint(localEndpoint(snapshot.socksPort));
  setHttpEndpoint(localEndpoint(snapshot.httpPort));
  setConnecting(false);
  connectTask_.reset();
  if (tunStarted_) {
    refreshDaemonStatus();
    startStatusPolling();
  }
  // An empty name sums every utun interface, as no name does.
  deps_.trafficMonitor->start(tunStarted_ ? std::optional<std::string>(tunIface_.toStdString()) : std::nullopt);
  startHealthMonitor();
}

QCoro::Task<> WarpController::handleFailure(AttemptSnapshot snapshot, TaskHandle attempt, Error error) {
  // The cancel that ended the attempt tears down once it has ended.
  if (attempt->cancelled() || snapshot.generation != connectGeneration_) co_return;
  deps_.trafficMonitor->stop();
  auto teardown = detached(workers_, life(), [link = deps_.daemon, eng = snapshot.engine, relay = snapshot.relay,
                                              gateway = snapshot.gateway, stop = attempt->stopToken()] {
    // A cancel coming in meanwhile does the rest itself.
    if (stop.stop_requested()) return;
    (void)link.call("stop", {}, stop);
    if (stop.stop_requested()) return;
    eng->stop();
    relay->stop();
    gateway->stop();
  });
  co_await teardown;
  if (attempt->cancelled()) co_return;
  restoreSystemProxy();
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  setPhase(WarpPhase::error);
  setDetail(q(describe(error, language())));
  clearTunStatus();
  refreshConflicts();
  setConnecting(false);
  connectTask_.reset();
}

void WarpController::retire(TaskHandle& task) {
  if (!task) return;
  task->cancel();
  retiring_.push_back(std::exchange(task, {}));
}

QCoro::Task<> WarpController::awaitRetired() {
  auto ended = untilIdle(life(), retiring_, deps_.timing.cancelWait);
  co_await ended;
  std::erase_if(retiring_, [](const TaskHandle& t) { return t->idle(); });
}

void WarpController::cancelConnect() {
  // After the quit's own clean-up nothing is stopped or put back again.
  if (closed_) return;
  if (!connecting_ && phase_ != WarpPhase::preparing && phase_ != WarpPhase::startingEngine) return;
  ++connectGeneration_;
  retire(connectTask_);
  stopHealthMonitor();
  setPhase(WarpPhase::stopping);
  setDetail("Cancelling…", "正在取消…");
  (void)teardownAfterCancel();
}

QCoro::Task<> WarpController::teardownAfterCancel() {
  TaskScope scope(teardown_);
  auto retired = awaitRetired();
  co_await retired;
  auto teardown = detached(workers_, life(), [link = deps_.daemon, eng = engine_, relay = httpRelay_,
                                              gateway = socksCompat_, proxy = deps_.systemProxy,
                                              ours = localProxies()] {
    (void)link.call("stop");
    eng->stop();
    relay->stop();
    gateway->stop();
    (void)proxy->restoreOrDisable(false, ours);
  });
  co_await teardown;
  if (!lastTeardown()) co_return;
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  clearTunStatus();
  deps_.trafficMonitor->reset();
  setConnecting(false);
  setPhase(WarpPhase::disconnected);
  setDetail("Cancelled", "已取消");
}

void WarpController::disconnect() {
  if (closed_) return;
  stopHealthMonitor();
  setPhase(WarpPhase::stopping);
  setDetail("Disconnecting…", "断开中…");
  (void)teardownAfterDisconnect();
}

QCoro::Task<> WarpController::teardownAfterDisconnect() {
  TaskScope scope(teardown_);
  auto retired = awaitRetired();
  co_await retired;
  // Read once the live changes have ended: a split re-apply may have
  // switched the system proxy meanwhile.
  bool tun = tunStarted_, relay = relayStarted_, gateway = socksCompatStarted_, proxy = proxyApplied_;
  auto teardown = detached(workers_, life(), [=, link = deps_.daemon, eng = engine_, httpRelay = httpRelay_,
                                              socks = socksCompat_, systemProxy = deps_.systemProxy,
                                              ours = localProxies(), limit = deps_.timing.daemonReturnLimit,
                                              pause = deps_.timing.daemonReadyPoll,
                                              stop = teardown_->stopToken()]() -> Result<void> {
    Result<void> stopped;
    if (tun) stopped = askDaemonToStop(link);
    eng->stop();
    if (relay) httpRelay->stop();
    if (gateway) socks->stop();
    if (proxy) (void)systemProxy->restoreOrDisable(false, ours);
    // Only now: the local servers do not wait for the daemon's return.
    if (!stopped) stopped = stopOnceADaemonIsBack(link, stopped.error(), limit, pause, stop);
    return stopped;
  });
  Result<void> stopped = co_await teardown;
  if (!lastTeardown()) co_return;
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  clearTunStatus();
  if (stopped) {
    setPhase(WarpPhase::disconnected);
    setDetail("Disconnected", "已断开");
  } else {
    // The machine may still point at a resolver that is gone: not "Disconnected".
    setPhase(WarpPhase::error);
    setDetail(q(describe(stopped.error(), language())));
  }
  setConnecting(false);
  deps_.trafficMonitor->reset();
}

bool WarpController::shutdown() {
  closed_ = true;
  retire(connectTask_);
  stopHealthMonitor();
  retire(statusPollTask_);
  background_->cancel();
  // A disconnect waiting for the daemon's return: the quit sends its own stop.
  teardown_->cancel();
  std::vector<TaskHandle> work = retiring_;
  work.push_back(background_);
  work.push_back(teardown_);
  QEventLoop loop;
  bool ended = false, waiting = true;
  whenIdle(work, deps_.timing.cancelWait, [&](bool allEnded) {
    ended = allEnded;
    waiting = false;
    loop.quit();
  });
  if (waiting) loop.exec(QEventLoop::ExcludeUserInputEvents);
  // The local proxies end with the app: the system's settings go back as a
  // disconnect puts them back, also for a connect the quit cut short after
  // its switch.
  if (proxyApplied_ || deps_.systemProxy->captured()) {
    restoreSystemProxy();
    proxyApplied_ = false;
  }
  return ended;
}

void WarpController::clearExitDisplay() {
  const QString none(QChar(0x2014));
  setExitIp(none);
  setExitLoc(none);
  setExitColo(none);
  setExitWarp(none);
}

SystemProxy::LocalProxies WarpController::localProxies() const {
  return SystemProxy::LocalProxies{"127.0.0.1", prefs().resolvedHttpProxyPort(), engine_->socksPort()};
}

void WarpController::restoreSystemProxy() { (void)deps_.systemProxy->restoreOrDisable(false, localProxies()); }

QCoro::Task<> WarpController::restoreKeptSystemProxy() {
  TaskScope scope(background_);
  auto restoring = detached(workers_, life(), [proxy = deps_.systemProxy] { (void)proxy->restoreKeptCapture(); },
                            WorkPriority::utility);
  co_await restoring;
}

QCoro::Task<> WarpController::sendDaemonStop(TaskHandle task) {
  auto stop = detached(workers_, life(), [link = deps_.daemon, stop = task->stopToken()] {
    if (!stop.stop_requested()) (void)askDaemonToStop(link, stop);
  });
  co_await stop;
}

}  // namespace ostrel::app
