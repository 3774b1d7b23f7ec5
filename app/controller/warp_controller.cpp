// The controller's state: initializer, published fields with their
// observers, toggle and the texts that follow the interface language.
#include "app/controller/warp_controller.h"

#include "app/services/daemon_installer.h"
#include "app/services/exit_probe.h"

namespace ostrel::app {

namespace {

// Shown in every exit field (IP, location, colo, WARP) until a probe fills it in.
const QString kNoValue = QString(QChar(0x2014));

QString q(const std::string& text) { return QString::fromStdString(text); }

// Turns a QML int into the case at that position of allCases<T>(); a negative or too large index,
// such as 5 with three cases, gives nothing, so the setter that calls it does nothing.
template <class T>
std::optional<T> caseAt(int index) {
  const auto& cases = allCases<T>();
  if (index < 0 || index >= static_cast<int>(cases.size())) return std::nullopt;
  return cases[static_cast<size_t>(index)];
}

}  // namespace

namespace ConnectError {

Error probeFailed(std::string text) { return Error(std::move(text), kConnectProbeFailed); }

Error timedOut(int64_t seconds, AppLanguage language) {
  return Error(L10n::connectTimedOut(seconds, language), kConnectTimedOut);
}

Error cancelled() { return Error("connect cancelled", kConnectCancelled); }

// Only the probe-failure and time-out codes count; a cancelled attempt (kConnectCancelled) and
// every other error do not.
bool isConnectError(const Error& error) {
  return error.code() == kConnectProbeFailed || error.code() == kConnectTimedOut;
}

}  // namespace ConnectError

// Always the IPv4 loopback address; the port is not checked.
QString localEndpoint(int port) { return QStringLiteral("127.0.0.1:") + QString::number(port); }

// Every closure that needs the settings captures the store pointer, and one DaemonInstaller serves
// both the install and the preference sync.
WarpController::Dependencies WarpController::Dependencies::production() {
  Dependencies d;
  d.settings = &standardSettings();
  d.makeEngine = [](int port) { return std::make_shared<VadroEngine>(port); };
  d.makeRelay = [] { return std::make_shared<HttpSocksRelay>(); };
  SettingsStore* settings = d.settings;
  d.makeGateway = [settings] {
    LocalSocksGateway::Hooks hooks;
    // The gateway's port clearing goes through clearEnginePort with a 1500 ms bound.
    hooks.clearPort = [](int port) { clearEnginePort(port, std::chrono::milliseconds(1500)); };
    // Read from the store at each call, so a port changed in the settings is seen without
    // rebuilding the gateway.
    hooks.settingsSocksPort = [settings] { return AppPreferences(*settings).resolvedSocksPort(); };
    return std::make_shared<LocalSocksGateway>(std::move(hooks), LocalSocksGateway::Timing{});
  };
  auto installer = std::make_shared<DaemonInstaller>(AppPreferences(*settings));
  d.ensureDaemonInstalled = [installer](std::stop_token stop) { return installer->ensureInstalled(std::move(stop)); };
  d.syncDaemonPreferences = [installer] { installer->syncPreferences(); };
  d.systemProxy = &SystemProxy::shared();
  d.trafficMonitor = &NetworkTrafficMonitor::shared();
  d.scanConflicts = [] { return NetworkConflictDetector::scan(); };
  d.fetchViaSocks = [](int port, std::stop_token stop) {
    ExitProbeOptions o;
    o.stop = std::move(stop);
    return ExitProbe::fetchViaCurlSocks(port, o);
  };
  d.fetchDirect = [](std::stop_token stop) {
    ExitProbeOptions o;
    o.stop = std::move(stop);
    return ExitProbe::fetchDirect(o);
  };
  d.probeAllGateways = [](int timeoutMs, std::string prefix) { return ExitProbe::probeAllGateways(timeoutMs, prefix); };
  d.tools = &platform::ToolTable::system();
  return d;
}

WarpController::WarpController(QObject* parent) : WarpController(Dependencies::production(), parent) {}

WarpController::WarpController(Dependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  // initialize runs after deps_ is in place, since every step of it reads deps_.
  initialize();
}

WarpController::~WarpController() = default;

QString WarpController::localized(const char* english, const char* chinese) const {
  // The language is read from the settings at each call, so a change shows in the next text.
  return QString::fromUtf8(language() == AppLanguage::chinese ? chinese : english);
}

void WarpController::syncDaemonPreferences() const {
  // An empty function is skipped, as a Dependencies without the installer leaves it.
  if (deps_.syncDaemonPreferences) deps_.syncDaemonPreferences();
}

// Initial values straight from the store, before the migration; no
// observer runs for them.
void WarpController::readInitialFields() {
  AppPreferences p = prefs();
  SettingsStore& s = *deps_.settings;
  phase_ = WarpPhase::disconnected;
  // The detail line starts in English whatever the language; relocalizeVisibleCopy only rewrites
  // the banner.
  detail_ = QStringLiteral("Ready");
  http2_ = s.boolean(keys::kPreferHTTP2);
  nat64Gateway_ = nat64GatewayFrom(p.nat64Prefix());
  exitProbes_.clear();
  exitLatencyProbing_ = false;
  chinaDirect_ = p.chinaDirect();
  connectionMode_ = p.connectionMode();
  splitTunnelMode_ = p.splitTunnelMode();
  // Every exit field starts at the placeholder.
  exitIp_ = exitLoc_ = exitColo_ = exitWarp_ = kNoValue;
  exitProbing_ = false;
  socksEndpoint_ = localEndpoint(p.resolvedSocksPort());
  httpEndpoint_ = localEndpoint(p.resolvedHttpProxyPort());
  conflictBanner_.clear();
  conflictBlocking_ = false;
  tunIface_.clear();
  daemonExcludes_.clear();
  // A raw value that names no case falls back to cloudflare.
  dnsModeOption_ = fromRawValue<DaemonDNSModeOption>(p.daemonDNSMode()).value_or(DaemonDNSModeOption::cloudflare);
  dnsProfileDraft_ = q(s.string(keys::kDaemonDNSProfile).value_or(""));
  dnsDeviceDraft_ = q(p.daemonDNSDevice());
  dnsCustomDraft_ = q(s.string(keys::kDaemonDNSCustom).value_or(""));
  excludeDraft_.clear();
}

void WarpController::initialize() {
  // Order matters: the fields are read before the migration, the engine is made with the port as
  // migrated, and refreshVadroPath needs that engine.
  readInitialFields();
  httpRelay_ = deps_.makeRelay();
  socksCompat_ = deps_.makeGateway();
  AppPreferences p = prefs();
  p.migrateIfNeeded();
  engine_ = deps_.makeEngine(p.resolvedSocksPort());
  // Notifies even when unchanged; it stores and re-applies the split routing only when the
  // migration changed the mode readInitialFields took.
  setSplitTunnelMode(p.splitTunnelMode());
  // Read again because the migration may have rewritten these settings.
  dnsModeOption_ = fromRawValue<DaemonDNSModeOption>(p.daemonDNSMode()).value_or(DaemonDNSModeOption::cloudflare);
  dnsProfileDraft_ = q(deps_.settings->string(keys::kDaemonDNSProfile).value_or(""));
  dnsDeviceDraft_ = q(p.daemonDNSDevice());
  dnsCustomDraft_ = q(deps_.settings->string(keys::kDaemonDNSCustom).value_or(""));
  refreshVadroPath();
  refreshConflicts();
  (void)restoreKeptSystemProxy();
}

void WarpController::refreshVadroPath() {
  // One of the two is cleared: the path when none is found, the hint when one is.
  auto found = engine_->resolveBinary();
  if (found) {
    vadroPath_ = found.value();
    vadroPathHint_.clear();
  } else {
    vadroPath_.clear();
    vadroPathHint_ = found.error().message();
  }
}

void WarpController::toggle() {
  // Checked in this order: an attempt under way (flag or early phase) is cancelled, a connected or
  // reconnecting link is disconnected, an error with the engine still running is torn down by
  // disconnect, a stop under way ignores the tap, and anything else, such as disconnected or an
  // error with no engine running, connects.
  if (connecting_ || phase_ == WarpPhase::preparing || phase_ == WarpPhase::startingEngine) {
    cancelConnect();
  } else if (isConnected()) {
    disconnect();
  } else if (phase_ == WarpPhase::error && engine_->isRunning()) {
    disconnect();
  } else if (phase_ == WarpPhase::stopping) {
    return;
  } else {
    connect();
  }
}

void WarpController::relocalizeVisibleCopy() {
  // Rebuilt from the last conflict hints in the current language; when L10n gives no banner the
  // field is emptied.
  auto banner = L10n::conflictBanner(lastConflictHints_, language());
  setConflictBanner(banner ? q(*banner) : QString());
}

// Published fields.

void WarpController::setPhase(WarpPhase phase) {
  phase_ = phase;
  emit phaseChanged();
  // isConnected derives from the phase, so it is notified on every phase change too.
  emit isConnectedChanged();
}

void WarpController::setConnecting(bool on) {
  connecting_ = on;
  emit connectingChanged();
}

void WarpController::setDetail(const QString& text) {
  detail_ = text;
  emit detailChanged();
}

void WarpController::setHttp2(bool on) {
  http2_ = on;
  emit http2Changed();
  // Stored in the settings after the notify; nothing running changes here.
  deps_.settings->setBool(keys::kPreferHTTP2, on);
}

void WarpController::setNat64Gateway(NAT64Gateway gateway) {
  nat64Gateway_ = gateway;
  emit nat64GatewayChanged();
  deps_.settings->setString(keys::kNAT64Prefix, std::string(rawValue(gateway)));
  // Stored and synced before the live switch, which runs only while connected and with no attempt
  // under way.
  syncDaemonPreferences();
  if (isConnected() && !connecting_) switchGatewayLive();
}

void WarpController::setChinaDirect(bool on) {
  chinaDirect_ = on;
  emit chinaDirectChanged();
  deps_.settings->setBool(keys::kChinaDirect, on);
  syncDaemonPreferences();
  // Sent to the daemon only while connected; the returned task is not awaited, so it runs on after
  // this returns.
  if (isConnected()) (void)sendChinaDirect(on);
}

void WarpController::setConnectionMode(ConnectionMode mode) {
  connectionMode_ = mode;
  emit connectionModeChanged();
  // Only published and stored: no running connection is changed.
  deps_.settings->setString(keys::kConnectionMode, std::string(rawValue(mode)));
}

void WarpController::setSplitTunnelMode(SplitTunnelMode mode) {
  SplitTunnelMode old = splitTunnelMode_;
  splitTunnelMode_ = mode;
  emit splitTunnelModeChanged();
  // Notifies even for the same mode, but only a real change is stored and re-applied.
  if (mode == old) return;
  deps_.settings->setString(keys::kSplitTunnelMode, std::string(rawValue(mode)));
  reapplySplitRoutingWhileConnected();
}

void WarpController::setExitProbes(std::map<std::string, int> probes) {
  exitProbes_ = std::move(probes);
  emit exitProbesChanged();
}

QVariantMap WarpController::qmlExitProbes() const {
  QVariantMap out;
  // Keys become QString and latencies stay int milliseconds for QML.
  for (const auto& [key, ms] : exitProbes_) out.insert(q(key), ms);
  return out;
}

void WarpController::setExitLatencyProbing(bool on) {
  exitLatencyProbing_ = on;
  emit exitLatencyProbingChanged();
}
void WarpController::setExitIp(const QString& v) {
  exitIp_ = v;
  emit exitIpChanged();
}
void WarpController::setExitLoc(const QString& v) {
  exitLoc_ = v;
  emit exitLocChanged();
}
void WarpController::setExitColo(const QString& v) {
  exitColo_ = v;
  emit exitColoChanged();
}
void WarpController::setExitWarp(const QString& v) {
  exitWarp_ = v;
  emit exitWarpChanged();
}
void WarpController::setExitProbing(bool on) {
  exitProbing_ = on;
  emit exitProbingChanged();
}
void WarpController::setSocksEndpoint(const QString& v) {
  socksEndpoint_ = v;
  emit socksEndpointChanged();
}
void WarpController::setHttpEndpoint(const QString& v) {
  httpEndpoint_ = v;
  emit httpEndpointChanged();
}
void WarpController::setConflictBanner(const QString& v) {
  conflictBanner_ = v;
  emit conflictBannerChanged();
}
void WarpController::setConflictBlocking(bool on) {
  conflictBlocking_ = on;
  emit conflictBlockingChanged();
}
void WarpController::setTunIface(const QString& v) {
  tunIface_ = v;
  emit tunIfaceChanged();
}
void WarpController::setDaemonExcludes(const QStringList& v) {
  daemonExcludes_ = v;
  emit daemonExcludesChanged();
}
void WarpController::setDnsWarning(const QString& v) {
  dnsWarning_ = v;
  emit dnsWarningChanged();
}
void WarpController::setDnsModeOption(DaemonDNSModeOption mode) {
  dnsModeOption_ = mode;
  emit dnsModeOptionChanged();
}
void WarpController::setDnsProfileDraft(const QString& v) {
  dnsProfileDraft_ = v;
  emit dnsProfileDraftChanged();
}
void WarpController::setDnsDeviceDraft(const QString& v) {
  dnsDeviceDraft_ = v;
  emit dnsDeviceDraftChanged();
}
void WarpController::setDnsCustomDraft(const QString& v) {
  dnsCustomDraft_ = v;
  emit dnsCustomDraftChanged();
}
void WarpController::setExcludeDraft(const QString& v) {
  excludeDraft_ = v;
  emit excludeDraftChanged();
}

void WarpController::setQmlConnectionMode(int v) {
  // Each QML setter goes through caseAt, so an index outside the cases leaves the field and its
  // notify untouched.
  if (auto mode = caseAt<ConnectionMode>(v)) setConnectionMode(*mode);
}
void WarpController::setQmlSplitTunnelMode(int v) {
  if (auto mode = caseAt<SplitTunnelMode>(v)) setSplitTunnelMode(*mode);
}
void WarpController::setQmlNat64Gateway(int v) {
  if (auto gateway = caseAt<NAT64Gateway>(v)) setNat64Gateway(*gateway);
}
void WarpController::setQmlDnsModeOption(int v) {
  if (auto mode = caseAt<DaemonDNSModeOption>(v)) setDnsModeOption(*mode);
}

}  // namespace ostrel::app
