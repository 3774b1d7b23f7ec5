// WarpController: the app's single observable model. It publishes the
// connection phase, the detail line, the exit, the local endpoints, the
// conflict banner, the daemon's interface and excludes, the gateway
// latencies and every setting the views edit, and it runs the connect,
// cancel and disconnect flows, the monitors and the daemon handlers.
//
// Threads: everything here runs on the main thread. Blocking work runs on
// worker threads through detached() and comes back as a coroutine resumption;
// stale results are dropped by connectGeneration and healGeneration. The
// engine manager, the relay and the gateway are shared with those workers and
// guard their own state.
//
// Ownership of background work: every flow belongs to one task (the attempt,
// the health monitor with its heal, the status poll, the live changes of a
// connection, the background refreshers) and carries that task's stop token
// into each blocking step, checking it before every step that acts. Cancel,
// disconnect and the quit retire the tasks they end and wait, at most
// cancelWait, for their flows to end before they tear down and report; so a
// flow that was cancelled can neither stop, start nor switch anything that
// belongs to the next connection.
//
// Every assignment of a published field notifies its view, also when the
// value does not change. The QML surface keeps the enumerations as int in
// their declared order.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/controller_async.h"
#include "app/proxy/http_relay.h"
#include "app/proxy/socks_gateway.h"
#include "app/proxy/system_proxy.h"
#include "app/proxy/vadro_engine.h"
#include "app/services/app_preferences.h"
#include "app/services/conflict_detector.h"
#include "app/services/daemon_client.h"
#include "app/services/l10n.h"
#include "app/services/model_enums.h"
#include "app/services/trace_probe.h"
#include "app/services/traffic_monitor.h"
#include "common/result.h"
#include "platform/tools.h"

namespace ostrel::app {

// Error codes of the controller's own failures (ConnectError) and of a
// cancelled attempt.
enum ConnectErrorCode { kConnectProbeFailed = 7301, kConnectTimedOut = 7302, kConnectCancelled = 7303 };

namespace ConnectError {
Error probeFailed(std::string text);
Error timedOut(int64_t seconds, AppLanguage language);
Error cancelled();
bool isConnectError(const Error& error);
}  // namespace ConnectError

// The result of a successful mode start.
struct StartOutcome {
  TraceProbe probe;
  bool appliedProxy = false;
  bool relayStarted = false;
  bool tunStarted = false;
  bool autoEnabledHttp2 = false;
};

// The daemon's control socket and the client's limits, copied into workers.
struct DaemonLink {
  std::string sock = DaemonClient::kSocketPath;
  DaemonClientLimits limits;
  Result<DaemonClient::Reply> call(std::string_view cmd, const std::vector<std::string>& args = {},
                                   std::stop_token stop = {}) const {
    return DaemonClient::call(cmd, args, sock, limits, std::move(stop));
  }
  bool isReachable() const { return DaemonClient::isReachable(sock, limits); }
};

class WarpController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int phase READ qmlPhase NOTIFY phaseChanged)
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
  Q_PROPERTY(bool connecting READ connecting NOTIFY connectingChanged)
  Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
  Q_PROPERTY(int connectionMode READ qmlConnectionMode WRITE setQmlConnectionMode NOTIFY connectionModeChanged)
  Q_PROPERTY(int splitTunnelMode READ qmlSplitTunnelMode WRITE setQmlSplitTunnelMode NOTIFY splitTunnelModeChanged)
  Q_PROPERTY(bool http2 READ http2 WRITE setHttp2 NOTIFY http2Changed)
  Q_PROPERTY(int nat64Gateway READ qmlNat64Gateway WRITE setQmlNat64Gateway NOTIFY nat64GatewayChanged)
  Q_PROPERTY(QVariantMap exitProbes READ qmlExitProbes NOTIFY exitProbesChanged)
  Q_PROPERTY(bool exitLatencyProbing READ exitLatencyProbing NOTIFY exitLatencyProbingChanged)
  Q_PROPERTY(bool exitProbing READ exitProbing NOTIFY exitProbingChanged)
  Q_PROPERTY(QString exitIp READ exitIp NOTIFY exitIpChanged)
  Q_PROPERTY(QString exitLoc READ exitLoc NOTIFY exitLocChanged)
  Q_PROPERTY(QString exitColo READ exitColo NOTIFY exitColoChanged)
  Q_PROPERTY(QString exitWarp READ exitWarp NOTIFY exitWarpChanged)
  Q_PROPERTY(QString conflictBanner READ conflictBanner NOTIFY conflictBannerChanged)
  Q_PROPERTY(bool conflictBlocking READ conflictBlocking NOTIFY conflictBlockingChanged)
  Q_PROPERTY(QString socksEndpoint READ socksEndpoint NOTIFY socksEndpointChanged)
  Q_PROPERTY(QString httpEndpoint READ httpEndpoint NOTIFY httpEndpointChanged)
  Q_PROPERTY(QString tunIface READ tunIface NOTIFY tunIfaceChanged)
  Q_PROPERTY(QStringList daemonExcludes READ daemonExcludes NOTIFY daemonExcludesChanged)
  Q_PROPERTY(QString dnsWarning READ dnsWarning NOTIFY dnsWarningChanged)
  Q_PROPERTY(int dnsModeOption READ qmlDnsModeOption WRITE setQmlDnsModeOption NOTIFY dnsModeOptionChanged)
  Q_PROPERTY(QString dnsProfileDraft READ dnsProfileDraft WRITE setDnsProfileDraft NOTIFY dnsProfileDraftChanged)
  Q_PROPERTY(QString dnsDeviceDraft READ dnsDeviceDraft WRITE setDnsDeviceDraft NOTIFY dnsDeviceDraftChanged)
  Q_PROPERTY(QString dnsCustomDraft READ dnsCustomDraft WRITE setDnsCustomDraft NOTIFY dnsCustomDraftChanged)
  Q_PROPERTY(bool chinaDirect READ chinaDirect WRITE setChinaDirect NOTIFY chinaDirectChanged)
  Q_PROPERTY(QString excludeDraft READ excludeDraft WRITE setExcludeDraft NOTIFY excludeDraftChanged)

 public:
  // Every time limit and delay of the flows and monitors.
  struct Timing {
    std::chrono::milliseconds connectLimit{90000};
    std::chrono::milliseconds daemonReadyLimit{45000};
    std::chrono::milliseconds daemonReadyPoll{350};
    std::chrono::milliseconds portFreeWait{1500};
    std::chrono::milliseconds statusPollInterval{3000};
    std::chrono::milliseconds healthFirstDelay{15000};
    std::chrono::milliseconds healthInterval{30000};
    std::chrono::milliseconds healReadyLimit{45000};
    std::chrono::milliseconds exitSwitchSettle{600};
    // How long a teardown or the quit waits for the work it cancelled.
    std::chrono::milliseconds cancelWait{5000};
    // How long a disconnect waits for a daemon that died during its "stop"
    // to be back: launchd starts it again at once, or once its throttle
    // (10 s) has passed, and its start gives back what the dead one held
    // (routes within 10 s) before it answers.
    std::chrono::milliseconds daemonReturnLimit{30000};
    // How long the controller's end waits for blocking steps still under
    // way; those left run out on their own threads.
    std::chrono::milliseconds workersEndWait{1000};
    int latencyProbeTimeoutMs = 3500;
  };

  // The services the controller drives. production() gives the app's own;
  // tests replace what they need.
  struct Dependencies {
    SettingsStore* settings = nullptr;
    DaemonLink daemon;
    std::function<std::shared_ptr<VadroEngine>(int socksPort)> makeEngine;
    std::function<std::shared_ptr<HttpSocksRelay>()> makeRelay;
    std::function<std::shared_ptr<LocalSocksGateway>()> makeGateway;
    // DaemonInstaller's two operations; both block. A stop request ends an
    // install under way (the administrator prompt included).
    std::function<Result<void>(std::stop_token stop)> ensureDaemonInstalled;
    std::function<void()> syncDaemonPreferences;
    SystemProxy* systemProxy = nullptr;
    NetworkTrafficMonitor* trafficMonitor = nullptr;
    std::function<NetworkConflictDetector::Report()> scanConflicts;
    // The trace probes and the gateway latency probe; all block. A stop
    // request ends a trace fetch under way as a failure.
    std::function<TraceProbe(int socksPort, std::stop_token stop)> fetchViaSocks;
    std::function<TraceProbe(std::stop_token stop)> fetchDirect;
    std::function<std::map<std::string, int>(int timeoutMs, std::string nat64Prefix)> probeAllGateways;
    const platform::ToolTable* tools = nullptr;  // lsof and ps for the port clearing
    Timing timing;

    static Dependencies production();
  };

  // The app's controller: standard settings, the installed daemon's socket.
  explicit WarpController(QObject* parent = nullptr);
  explicit WarpController(Dependencies deps, QObject* parent = nullptr);
  ~WarpController() override;

  // Published fields, typed. Every setter notifies.
  WarpPhase phase() const { return phase_; }
  void setPhase(WarpPhase phase);
  bool isConnected() const { return phase_ == WarpPhase::connected || phase_ == WarpPhase::reconnecting; }
  bool connecting() const { return connecting_; }
  void setConnecting(bool on);
  QString detail() const { return detail_; }
  void setDetail(const QString& text);
  // The text in the interface language of the moment.
  void setDetail(const char* english, const char* chinese) { setDetail(localized(english, chinese)); }
  bool http2() const { return http2_; }
  void setHttp2(bool on);
  NAT64Gateway nat64Gateway() const { return nat64Gateway_; }
  void setNat64Gateway(NAT64Gateway gateway);
  const std::map<std::string, int>& exitProbes() const { return exitProbes_; }
  void setExitProbes(std::map<std::string, int> probes);
  bool exitLatencyProbing() const { return exitLatencyProbing_; }
  void setExitLatencyProbing(bool on);
  bool chinaDirect() const { return chinaDirect_; }
  void setChinaDirect(bool on);
  ConnectionMode connectionMode() const { return connectionMode_; }
  void setConnectionMode(ConnectionMode mode);
  SplitTunnelMode splitTunnelMode() const { return splitTunnelMode_; }
  void setSplitTunnelMode(SplitTunnelMode mode);
  QString exitIp() const { return exitIp_; }
  void setExitIp(const QString& v);
  QString exitLoc() const { return exitLoc_; }
  void setExitLoc(const QString& v);
  QString exitColo() const { return exitColo_; }
  void setExitColo(const QString& v);
  QString exitWarp() const { return exitWarp_; }
  void setExitWarp(const QString& v);
  bool exitProbing() const { return exitProbing_; }
  void setExitProbing(bool on);
  QString socksEndpoint() const { return socksEndpoint_; }
  void setSocksEndpoint(const QString& v);
  QString httpEndpoint() const { return httpEndpoint_; }
  void setHttpEndpoint(const QString& v);
  QString conflictBanner() const { return conflictBanner_; }
  void setConflictBanner(const QString& v);
  bool conflictBlocking() const { return conflictBlocking_; }
  void setConflictBlocking(bool on);
  QString tunIface() const { return tunIface_; }
  void setTunIface(const QString& v);
  QStringList daemonExcludes() const { return daemonExcludes_; }
  void setDaemonExcludes(const QStringList& v);
  QString dnsWarning() const { return dnsWarning_; }
  void setDnsWarning(const QString& v);
  DaemonDNSModeOption dnsModeOption() const { return dnsModeOption_; }
  void setDnsModeOption(DaemonDNSModeOption mode);
  QString dnsProfileDraft() const { return dnsProfileDraft_; }
  void setDnsProfileDraft(const QString& v);
  QString dnsDeviceDraft() const { return dnsDeviceDraft_; }
  void setDnsDeviceDraft(const QString& v);
  QString dnsCustomDraft() const { return dnsCustomDraft_; }
  void setDnsCustomDraft(const QString& v);
  QString excludeDraft() const { return excludeDraft_; }
  void setExcludeDraft(const QString& v);

  // The QML faces of the enumerated fields (int in declared order); an int
  // outside the cases is ignored.
  int qmlPhase() const { return static_cast<int>(phase_); }
  int qmlConnectionMode() const { return static_cast<int>(connectionMode_); }
  void setQmlConnectionMode(int v);
  int qmlSplitTunnelMode() const { return static_cast<int>(splitTunnelMode_); }
  void setQmlSplitTunnelMode(int v);
  int qmlNat64Gateway() const { return static_cast<int>(nat64Gateway_); }
  void setQmlNat64Gateway(int v);
  QVariantMap qmlExitProbes() const;
  int qmlDnsModeOption() const { return static_cast<int>(dnsModeOption_); }
  void setQmlDnsModeOption(int v);

  // Actions of the views.
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void refreshVadroPath();
  Q_INVOKABLE void refreshConflicts();
  Q_INVOKABLE void refreshDaemonStatus();
  Q_INVOKABLE void refreshExitProbes();
  Q_INVOKABLE void refreshExit();
  Q_INVOKABLE void relocalizeVisibleCopy();
  Q_INVOKABLE void applyDaemonDNSLive();
  Q_INVOKABLE void addDaemonExclude();
  Q_INVOKABLE void autoSelectFastestGateway();
  Q_INVOKABLE void removeDaemonExclude(const QString& entry);

  // The connection attempt.
  void connect();
  void cancelConnect();
  void disconnect();
  void clearExitDisplay();

  // Quitting: cancels every flow and waits, at most cancelWait, until they
  // and any teardown under way have ended, then puts back the system proxy
  // settings the app changed; nothing starts afterwards. Spins the event
  // loop meanwhile (user input excluded). True when all ended.
  bool shutdown();
  bool isShutDown() const { return closed_; }
  // Waits, at most limit, for the blocking steps under way; true when none is
  // left. The controller's end waits for them too, at most workersEndWait.
  bool waitForWorkers(std::chrono::milliseconds limit) { return workers_.waitForDone(limit); }

  // The monitors. A check and its heal belong to the monitor's task.
  void startStatusPolling();
  void clearTunStatus();
  void startHealthMonitor();
  void stopHealthMonitor();
  QCoro::Task<> runHealthCheck(TaskHandle monitor);
  QCoro::Task<bool> probeTunnelHealthy(TaskHandle monitor);
  QCoro::Task<> healTunnel(TaskHandle monitor);

  // The refreshers' results.
  void applyProbe(const TraceProbe& probe);
  void applyConflictReport(const NetworkConflictDetector::Report& report);

  // Live changes of a running connection.
  void switchGatewayLive();
  void reapplySplitRoutingWhileConnected();

  // The mode starts of one attempt.
  QCoro::Task<Result<StartOutcome>> startTunnel(ConnectionMode mode, bool preferHttp2, bool userRequestedHttp2,
                                                SplitTunnelMode splitMode, int port, int httpPort,
                                                std::shared_ptr<VadroEngine> eng,
                                                std::shared_ptr<HttpSocksRelay> relay, bool allowHttp2Retry,
                                                TaskHandle attempt);
  QCoro::Task<Result<StartOutcome>> startRealTun(bool preferHttp2, bool userRequestedHttp2,
                                                 std::shared_ptr<VadroEngine> eng, bool allowHttp2Retry,
                                                 TaskHandle attempt);

  // Plain fields the views and tests read.
  VadroEngine& engine() const { return *engine_; }
  HttpSocksRelay& httpRelay() const { return *httpRelay_; }
  LocalSocksGateway& socksCompat() const { return *socksCompat_; }
  bool proxyApplied() const { return proxyApplied_; }
  bool relayStarted() const { return relayStarted_; }
  bool tunStarted() const { return tunStarted_; }
  bool socksCompatStarted() const { return socksCompatStarted_; }
  int64_t connectGeneration() const { return connectGeneration_; }
  int64_t healGeneration() const { return healGeneration_; }
  bool healing() const { return healing_; }
  int64_t consecutiveHealthFails() const { return consecutiveHealthFails_; }
  const std::vector<ConflictHint>& lastConflictHints() const { return lastConflictHints_; }
  // The engine executable found by refreshVadroPath, or why none was.
  const std::string& vadroPath() const { return vadroPath_; }
  const std::string& vadroPathHint() const { return vadroPathHint_; }

  const Dependencies& dependencies() const { return deps_; }
  AppPreferences prefs() const { return AppPreferences(*deps_.settings); }
  AppLanguage language() const { return prefs().uiLanguage(); }
  QString localized(const char* english, const char* chinese) const;
  WeakLife life() const { return life_; }

 signals:
  void phaseChanged();
  void isConnectedChanged();
  void connectingChanged();
  void detailChanged();
  void connectionModeChanged();
  void splitTunnelModeChanged();
  void http2Changed();
  void nat64GatewayChanged();
  void exitProbesChanged();
  void exitLatencyProbingChanged();
  void exitProbingChanged();
  void exitIpChanged();
  void exitLocChanged();
  void exitColoChanged();
  void exitWarpChanged();
  void conflictBannerChanged();
  void conflictBlockingChanged();
  void socksEndpointChanged();
  void httpEndpointChanged();
  void tunIfaceChanged();
  void daemonExcludesChanged();
  void dnsWarningChanged();
  void dnsModeOptionChanged();
  void dnsProfileDraftChanged();
  void dnsDeviceDraftChanged();
  void dnsCustomDraftChanged();
  void chinaDirectChanged();
  void excludeDraftChanged();

 private:
  struct AttemptSnapshot {
    ConnectionMode mode;
    bool http2;
    SplitTunnelMode splitMode;
    int socksPort;
    int httpPort;
    std::shared_ptr<VadroEngine> engine;
    std::shared_ptr<HttpSocksRelay> relay;
    std::shared_ptr<LocalSocksGateway> gateway;
    int64_t generation;
    std::chrono::milliseconds limit;
  };

  void initialize();
  void readInitialFields();
  QCoro::Task<> runAttempt(AttemptSnapshot snapshot, TaskHandle attempt);
  QCoro::Task<Result<StartOutcome>> raceAgainstLimit(const AttemptSnapshot& snapshot, TaskHandle attempt);
  void handleSuccess(const AttemptSnapshot& snapshot, const TaskHandle& attempt, const StartOutcome& outcome);
  QCoro::Task<> handleFailure(AttemptSnapshot snapshot, TaskHandle attempt, Error error);
  QCoro::Task<> teardownAfterCancel();
  QCoro::Task<> teardownAfterDisconnect();
  // Cancels the task and keeps it among the work a teardown waits for.
  void retire(TaskHandle& task);
  // Waits, at most cancelWait, for the retired work; the ended is forgotten.
  QCoro::Task<> awaitRetired();
  // The teardowns under way; only the last one to end reports.
  bool lastTeardown() const { return teardown_->flows() == 1; }
  // One call of the mode start, its arguments in one place.
  struct ModeStart {
    ConnectionMode mode;
    bool preferHttp2;
    bool userRequestedHttp2;
    SplitTunnelMode splitMode;
    int port;
    int httpPort;
    std::shared_ptr<VadroEngine> eng;
    std::shared_ptr<HttpSocksRelay> relay;
    bool allowHttp2Retry;
    TaskHandle attempt;
  };
  // What a proxy-mode start has set up, for its error path.
  struct ProxyStartFlags {
    bool relayStarted = false;
    bool appliedProxy = false;
  };
  QCoro::Task<Result<StartOutcome>> startTunnel(ModeStart args);
  QCoro::Task<Result<StartOutcome>> proxyModeSteps(ModeStart args, ProxyStartFlags& flags);
  QCoro::Task<Result<StartOutcome>> proxyModeErrorPath(ModeStart args, ProxyStartFlags flags, Error error);
  QCoro::Task<Result<StartOutcome>> retryRealTunWithHttp2(Error error, bool userRequestedHttp2,
                                                          std::shared_ptr<VadroEngine> eng, bool allowHttp2Retry,
                                                          TaskHandle attempt);
  // "stop" to the daemon for the task, unless it has been cancelled.
  QCoro::Task<> sendDaemonStop(TaskHandle task);
  void restoreSystemProxy();
  // A run that ended without its restore (a crash) left the system pointed
  // at proxies that died with it: the next launch is that run's disconnect.
  QCoro::Task<> restoreKeptSystemProxy();
  SystemProxy::LocalProxies localProxies() const;
  void syncDaemonPreferences() const;
  std::optional<std::string> dnsExtraArgument() const;

  Dependencies deps_;
  LifeToken life_ = std::make_shared<const bool>(true);

  // Published.
  WarpPhase phase_ = WarpPhase::disconnected;
  QString detail_;
  bool http2_ = false;
  NAT64Gateway nat64Gateway_ = NAT64Gateway::direct;
  std::map<std::string, int> exitProbes_;
  bool exitLatencyProbing_ = false;
  bool chinaDirect_ = true;
  ConnectionMode connectionMode_ = ConnectionMode::socks;
  SplitTunnelMode splitTunnelMode_ = SplitTunnelMode::full;
  QString exitIp_;
  QString exitLoc_;
  QString exitColo_;
  QString exitWarp_;
  bool exitProbing_ = false;
  QString socksEndpoint_;
  QString httpEndpoint_;
  QString conflictBanner_;
  bool conflictBlocking_ = false;
  QString tunIface_;
  QStringList daemonExcludes_;
  QString dnsWarning_;
  DaemonDNSModeOption dnsModeOption_ = DaemonDNSModeOption::cloudflare;
  QString dnsProfileDraft_;
  QString dnsDeviceDraft_;
  QString dnsCustomDraft_;
  QString excludeDraft_;

  // Plain.
  std::shared_ptr<VadroEngine> engine_;
  std::shared_ptr<HttpSocksRelay> httpRelay_;
  std::shared_ptr<LocalSocksGateway> socksCompat_;
  bool connecting_ = false;
  bool proxyApplied_ = false;
  bool relayStarted_ = false;
  bool tunStarted_ = false;
  bool socksCompatStarted_ = false;
  TaskHandle connectTask_;
  int64_t connectGeneration_ = 0;
  std::vector<ConflictHint> lastConflictHints_;
  TaskHandle statusPollTask_;
  TaskHandle healthPollTask_;
  bool healing_ = false;
  int64_t healGeneration_ = 0;
  int64_t consecutiveHealthFails_ = 0;
  std::string vadroPath_;
  std::string vadroPathHint_;

  // The monitors and the self-heal (warp_controller_health.cpp).
  QCoro::Task<> statusPollLoop(TaskHandle task);
  QCoro::Task<> healthLoop(TaskHandle task);
  QCoro::Task<Result<void>> restartTunnel(ConnectionMode mode, bool http2, TaskHandle task);
  // One trace probe on a worker for the task: through the SOCKS port, or direct.
  QCoro::Task<TraceProbe> probeExitOnce(bool viaSocks, int socksPort, TaskHandle task);
  // The daemon handlers and refreshers (warp_controller_daemon.cpp).
  // The status as the task's result; dropped once the task is cancelled.
  QCoro::Task<> fetchDaemonStatus(TaskHandle task);
  void publishDaemonStatus(const DaemonClient::Status& status, bool withExcludes);
  QCoro::Task<> sendDNSMode(std::string mode, std::optional<std::string> extra);
  QCoro::Task<> sendExcludeChange(std::string entry, bool add);
  QCoro::Task<> sendChinaDirect(bool on);
  QCoro::Task<> measureGateways();
  QCoro::Task<> probeExitForDetail(bool viaSocks, bool throughConnection, TaskHandle task);
  QCoro::Task<> scanConflictsInBackground();
  // The live exit switch and the split re-apply (warp_controller_exit_switch.cpp).
  QCoro::Task<> runGatewaySwitch(TaskHandle task);
  QCoro::Task<> pushSplitMode(SplitTunnelMode split, int socksPort, int httpPort, TaskHandle task);
  TaskHandle liveChangeTask();

  // The live changes of the running connection (exit switches, split
  // re-applies) and the exit probes through it; a disconnect or cancel ends
  // them.
  TaskHandle liveChanges_;
  // The refreshers and handlers outside the connection; ended by the quit.
  TaskHandle background_ = newTask();
  // Cancelled work whose flows may still run.
  std::vector<TaskHandle> retiring_;
  // The cancel and disconnect teardowns under way.
  TaskHandle teardown_ = newTask();
  bool closed_ = false;
  // Where every blocking step runs. Last, so that it goes first: its end
  // waits, within its bound, for the steps under way, and after it none of
  // them resumes into the fields above.
  Workers workers_{deps_.timing.workersEndWait};
};

// "127.0.0.1:" and the port.
QString localEndpoint(int port);
// The bypass list of the full system proxy mode, in its order.
const std::vector<std::string>& fullModeBypassList();
// The relay's routing document for a split mode.
ProxyPAC::Variant pacVariant(SplitTunnelMode mode);
// Points the system proxy at the local proxies for the split mode: the
// routing document (auto) or the fixed proxies with the bypass list (full).
Result<void> switchSystemProxy(SystemProxy& proxy, SplitTunnelMode mode, int httpPort, int socksPort);

}  // namespace ostrel::app
