// The connection attempt: connect races the mode start against its limit,
// the success handler publishes the connection and starts the monitors, the
// failure handler tears everything down, and cancel and disconnect end an
// attempt or a connection.
//
// Staleness: every attempt carries the generation it was started with; a
// result that arrives after connectGeneration moved on (cancel, a newer
// connect) is dropped, because whatever moved it did the teardown.
#include <QTimer>

#include "app/controller/warp_controller.h"

#include "app/controller/exit_texts.h"

namespace ostrel::app {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void WarpController::connect() {
  if (connecting_) return;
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
  // The attempt begins once connect has returned, as a task of its own.
  auto begin = sleepFor(life(), std::chrono::milliseconds(0));
  co_await begin;
  auto race = raceAgainstLimit(snapshot, attempt);
  Result<StartOutcome> result = co_await race;
  if (result) {
    handleSuccess(snapshot, attempt, result.value());
  } else {
    auto failure = handleFailure(std::move(snapshot), result.error());
    co_await failure;
  }
}

// The start runs under a handle of its own that both a cancel of the attempt
// and the limit cancel; the start notices either only at its checkpoints, and
// the race is decided only once it has returned.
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
  if (*limitReached) {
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

QCoro::Task<> WarpController::handleFailure(AttemptSnapshot snapshot, Error error) {
  if (ConnectError::isCancellation(error)) {
    deps_.trafficMonitor->reset();
    co_return;
  }
  if (snapshot.generation != connectGeneration_) co_return;
  deps_.trafficMonitor->stop();
  auto teardown = detached(life(), [link = deps_.daemon, eng = snapshot.engine, relay = snapshot.relay,
                                    gateway = snapshot.gateway] {
    (void)link.call("stop");
    eng->stop();
    relay->stop();
    gateway->stop();
  });
  co_await teardown;
  // A cancel during the teardown above has torn down and reported itself.
  if (snapshot.generation != connectGeneration_) co_return;
  restoreSystemProxy();
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  setPhase(WarpPhase::error);
  setDetail(q(describe(error, language())));
  clearTunStatus();
  refreshConflicts();
  setConnecting(false);
  connectTask_.reset();
}

void WarpController::cancelConnect() {
  if (!connecting_ && phase_ != WarpPhase::preparing && phase_ != WarpPhase::startingEngine) return;
  ++connectGeneration_;
  if (connectTask_) connectTask_->cancel();
  connectTask_.reset();
  stopHealthMonitor();
  setPhase(WarpPhase::stopping);
  setDetail("Cancelling…", "正在取消…");
  (void)teardownAfterCancel();
}

QCoro::Task<> WarpController::teardownAfterCancel() {
  auto teardown = detached(life(), [link = deps_.daemon, eng = engine_, relay = httpRelay_, gateway = socksCompat_,
                                    proxy = deps_.systemProxy, ours = localProxies()] {
    (void)link.call("stop");
    eng->stop();
    relay->stop();
    gateway->stop();
    (void)proxy->restoreOrDisable(false, ours);
  });
  co_await teardown;
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  clearTunStatus();
  setConnecting(false);
  setPhase(WarpPhase::disconnected);
  setDetail("Cancelled", "已取消");
}

void WarpController::disconnect() {
  stopHealthMonitor();
  setPhase(WarpPhase::stopping);
  setDetail("Disconnecting…", "断开中…");
  (void)teardownAfterDisconnect(tunStarted_, relayStarted_, socksCompatStarted_, proxyApplied_);
}

QCoro::Task<> WarpController::teardownAfterDisconnect(bool tun, bool relay, bool gateway, bool proxy) {
  auto teardown = detached(life(), [=, link = deps_.daemon, eng = engine_, httpRelay = httpRelay_,
                                    socks = socksCompat_, systemProxy = deps_.systemProxy, ours = localProxies()] {
    if (tun) (void)link.call("stop");
    eng->stop();
    if (relay) httpRelay->stop();
    if (gateway) socks->stop();
    if (proxy) (void)systemProxy->restoreOrDisable(false, ours);
  });
  co_await teardown;
  proxyApplied_ = relayStarted_ = tunStarted_ = socksCompatStarted_ = false;
  clearTunStatus();
  setPhase(WarpPhase::disconnected);
  setDetail("Disconnected", "已断开");
  setConnecting(false);
  deps_.trafficMonitor->reset();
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

QCoro::Task<> WarpController::sendDaemonStop() {
  auto stop = detached(life(), [link = deps_.daemon] { (void)link.call("stop"); });
  co_await stop;
}

}  // namespace ostrel::app
