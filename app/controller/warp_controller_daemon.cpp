// The actions the panels call outside the connect flows and the refreshers
// the flows call: the daemon's DNS mode and excludes on the running daemon,
// the daemon status, the gateway latencies and the fastest gateway, the exit
// probe with its detail line, and the conflict scan with its banner.
//
// Each action returns at once; the daemon commands, probes and the scan run
// on workers and their results are applied here on the main thread. A failed
// DNS, exclude or include command shows only in dnsWarning. They belong to
// the controller's background task, which only the quit ends.
#include "app/controller/exit_texts.h"
#include "app/controller/warp_controller.h"

namespace ostrel::app {

namespace {

QString dashWhenEmpty(const std::string& text) {
  return text.empty() ? QString(QChar(0x2014)) : QString::fromStdString(text);
}

QStringList toQStringList(const std::vector<std::string>& items) {
  QStringList out;
  for (const auto& item : items) out << QString::fromStdString(item);
  return out;
}

}  // namespace

void WarpController::applyDaemonDNSLive() {
  if (connectionMode_ != ConnectionMode::realTun) return;
  SettingsStore& s = *deps_.settings;
  std::string mode(rawValue(dnsModeOption_));
  s.setString(keys::kDaemonDNSMode, mode);
  s.setString(keys::kDaemonDNSProfile, dnsProfileDraft_.trimmed().toStdString());
  s.setString(keys::kDaemonDNSDevice, dnsDeviceDraft_.trimmed().toStdString());
  s.setString(keys::kDaemonDNSCustom, dnsCustomDraft_.trimmed().toStdString());
  syncDaemonPreferences();
  (void)sendDNSMode(std::move(mode), dnsExtraArgument());
}

QCoro::Task<> WarpController::sendDNSMode(std::string mode, std::optional<std::string> extra) {
  TaskScope scope(background_);
  auto send = [sock = deps_.daemon.sock, mode, extra, stop = background_->stopToken()] {
    return DaemonClient::setDNS(mode, extra, sock, stop);
  };
  auto sending = detached(workers_, life(), std::move(send));
  Result<void> sent = co_await sending;
  if (background_->cancelled()) co_return;
  setDnsWarning(sent ? QString() : QString::fromStdString(describe(sent.error(), language())));
  refreshDaemonStatus();
}

void WarpController::addDaemonExclude() {
  QString entry = excludeDraft_.trimmed();
  if (entry.isEmpty()) return;
  setExcludeDraft(QString());
  (void)sendExcludeChange(entry.toStdString(), true);
}

void WarpController::removeDaemonExclude(const QString& entry) { (void)sendExcludeChange(entry.toStdString(), false); }

// The app does not judge the entry: the daemon accepts or refuses it.
QCoro::Task<> WarpController::sendExcludeChange(std::string entry, bool add) {
  TaskScope scope(background_);
  // A quit during the rewrite of the configuration keeps the entry from the daemon.
  auto send = [sync = deps_.syncDaemonPreferences, sock = deps_.daemon.sock, entry, add,
               stop = background_->stopToken()] {
    if (!add) return DaemonClient::include(entry, sock, stop);
    if (sync) sync();
    return DaemonClient::exclude(entry, sock, stop);
  };
  auto sending = detached(workers_, life(), std::move(send));
  Result<void> sent = co_await sending;
  if (background_->cancelled()) co_return;
  if (sent) refreshDaemonStatus();
  else setDnsWarning(QString::fromStdString(describe(sent.error(), language())));
}

// Nothing waits for the daemon's answer, nor looks at it.
QCoro::Task<> WarpController::sendChinaDirect(bool on) {
  TaskScope scope(background_);
  auto send = [sock = deps_.daemon.sock, on, stop = background_->stopToken()] {
    (void)DaemonClient::setChinaDirect(on, sock, stop);
  };
  auto sending = detached(workers_, life(), std::move(send), WorkPriority::utility);
  co_await sending;
}

void WarpController::refreshDaemonStatus() {
  if (connectionMode_ != ConnectionMode::realTun || !deps_.daemon.isReachable()) return;
  (void)fetchDaemonStatus(background_);
}

QCoro::Task<> WarpController::fetchDaemonStatus(TaskHandle task) {
  TaskScope scope(task);
  auto ask = [link = deps_.daemon, stop = task->stopToken()]() -> std::optional<DaemonClient::Reply> {
    auto reply = link.call("status", {}, stop);
    if (!reply || !reply->status) return std::nullopt;
    return std::move(*reply);
  };
  auto asked = detached(workers_, life(), std::move(ask), WorkPriority::utility);
  std::optional<DaemonClient::Reply> reply = co_await asked;
  // A status that failed could not read the daemon's file: its missing
  // excludes are unknown, not none.
  if (reply && !task->cancelled()) publishDaemonStatus(*reply->status, reply->ok);
}

// Only what changed notifies, so that an unchanged status redraws nothing.
void WarpController::publishDaemonStatus(const DaemonClient::Status& status, bool withExcludes) {
  QString iface = QString::fromStdString(status.tunIface.value_or(""));
  if (iface != tunIface_) setTunIface(iface);
  if (!withExcludes) return;
  QStringList excludes = toQStringList(status.excludes.value_or(std::vector<std::string>{}));
  if (excludes != daemonExcludes_) setDaemonExcludes(excludes);
}

void WarpController::refreshExitProbes() {
  if (exitLatencyProbing_) return;
  setExitLatencyProbing(true);
  (void)measureGateways();
}

QCoro::Task<> WarpController::measureGateways() {
  TaskScope scope(background_);
  auto measure = [probe = deps_.probeAllGateways, timeoutMs = deps_.timing.latencyProbeTimeoutMs] {
    return probe(timeoutMs, std::string(rawValue(NAT64Gateway::usFremont)));
  };
  auto measuring = detached(workers_, life(), std::move(measure), WorkPriority::utility);
  std::map<std::string, int> latencies = co_await measuring;
  setExitProbes(std::move(latencies));
  setExitLatencyProbing(false);
}

void WarpController::autoSelectFastestGateway() {
  auto fastest = ExitTexts::fastestGateway(exitProbes_);
  if (!fastest) return;
  setNat64Gateway(*fastest);
  syncDaemonPreferences();
}

void WarpController::refreshExit() {
  if (exitProbing_ || connecting_ || phase_ == WarpPhase::preparing || phase_ == WarpPhase::startingEngine) return;
  setExitProbing(true);
  bool tun = connectionMode_ == ConnectionMode::realTun;
  bool viaSocks = isConnected() && !tun && engine_->isRunning();
  bool throughConnection = viaSocks || (isConnected() && tun && tunStarted_);
  // A probe through the connection is the connection's: a disconnect ends it.
  (void)probeExitForDetail(viaSocks, throughConnection, throughConnection ? liveChangeTask() : background_);
}

QCoro::Task<> WarpController::probeExitForDetail(bool viaSocks, bool throughConnection, TaskHandle task) {
  TaskScope scope(task);
  auto probing = probeExitOnce(viaSocks, engine_->socksPort(), task);
  TraceProbe probe = co_await probing;
  // A connect that began meanwhile owns the exit fields and the detail line.
  if (task->cancelled() || connecting_ || phase_ == WarpPhase::preparing || phase_ == WarpPhase::startingEngine) {
    setExitProbing(false);
    co_return;
  }
  applyProbe(probe);
  setDetail(QString::fromStdString(ExitTexts::afterProbe(probe, throughConnection, language())));
  setExitProbing(false);
}

void WarpController::applyProbe(const TraceProbe& probe) {
  if (!probe.fetched) return;
  setExitIp(QString::fromStdString(probe.ip));
  setExitLoc(dashWhenEmpty(probe.loc));
  setExitColo(dashWhenEmpty(probe.colo));
  setExitWarp(dashWhenEmpty(probe.warp));
}

void WarpController::refreshConflicts() { (void)scanConflictsInBackground(); }

QCoro::Task<> WarpController::scanConflictsInBackground() {
  TaskScope scope(background_);
  auto scan = [scanConflicts = deps_.scanConflicts] { return scanConflicts(); };
  auto scanning = detached(workers_, life(), std::move(scan), WorkPriority::utility);
  NetworkConflictDetector::Report report = co_await scanning;
  applyConflictReport(report);
}

void WarpController::applyConflictReport(const NetworkConflictDetector::Report& report) {
  lastConflictHints_.clear();
  // The detector's hints and the texts' hints list the same cases in order.
  for (auto hint : report.hints) lastConflictHints_.push_back(static_cast<ConflictHint>(hint));
  auto banner = L10n::conflictBanner(lastConflictHints_, language());
  setConflictBanner(banner ? QString::fromStdString(*banner) : QString());
  setConflictBlocking(report.officialConnected);
}

}  // namespace ostrel::app
