/*
 * Drives the networksetup tool to point the primary network service at the local proxies and later
 * put the user's settings back. Readers parse the tool's text output line by line into Snapshot
 * and PriorState values. The first switch-on of a run captures the current state, with anything of
 * our own held as off, into prior_ and the capture file. restoreOrDisable, rollBack or a later
 * launch's restoreKeptCapture then writes that state back. The switching and restoring operations
 * hold opMu_ for their whole run and take priorLock_ only around prior_. A kept capture from an
 * earlier run is settled before a new capture is read.
 */
#include "app/proxy/system_proxy.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/proxy/proxy_capture_file.h"
#include "app/services/app_paths.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/tools.h"

namespace ostrel::app {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for an empty string, so each caller rules out an empty port or port text before relying on
// it.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string valueAfter(std::string_view line, std::string_view key) { return trim(line.substr(key.size())); }

Error commandFailed(std::string text) { return Error(std::move(text), kProxyCommandFailed); }

const char* onOff(bool on) { return on ? "on" : "off"; }

// First error wins; later steps still run.
void keepFirst(Result<void>& first, Result<void> next) {
  if (first.ok() && !next.ok()) first = std::move(next);
}

}  // namespace

// A function-local static, built on first call; the clock gives whole seconds since the epoch,
// used only as the ?v= value of the automatic configuration URL.
SystemProxy& SystemProxy::shared() {
  static SystemProxy instance(
      platform::toolPath("networksetup"),
      [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
      joinPath(applicationSupportDir(), "Ostrel/proxy-capture.json"));
  return instance;
}

SystemProxy::SystemProxy(std::string networksetup, std::function<int64_t()> nowSeconds, std::string captureFile)
    : networksetup_(std::move(networksetup)), now_(std::move(nowSeconds)), captureFile_(std::move(captureFile)) {}

void SystemProxy::diagnostic(const std::string& line) const {
  writeStderrLine("[system-proxy] " + line);
}

// Quiet reader: a tool that cannot start, or output that is not valid UTF-8, gives an empty string
// whatever the exit status, which every parser below reads as nothing set (disabled, no host, no
// URL).
std::string SystemProxy::run(const std::vector<std::string>& args) const {
  RunResult r = runProcess(networksetup_, args);
  return r.started() && isValidUtf8(r.out) ? r.out : std::string();
}

// Order of outcomes: a launch failure gives kProxyLaunchFailed; success returns the output, or
// empty text when it is not valid UTF-8; a failure with output uses that output as the message;
// otherwise the exit code or failureText.
Result<std::string> SystemProxy::runThrowing(const std::vector<std::string>& args) const {
  RunResult r = runProcess(networksetup_, args);
  if (!r.started()) return Error(r.startError, kProxyLaunchFailed);
  if (r.success()) return isValidUtf8(r.out) ? r.out : std::string();
  if (!r.out.empty()) return commandFailed(r.out);
  auto code = r.exitCode();
  return commandFailed("networksetup failed (" + (code ? std::to_string(*code) : r.failureText()) + ")");
}

// Empty lines, the note line beginning "An asterisk" and every name beginning with "*" are left
// out; order is as the tool lists them.
std::vector<std::string> SystemProxy::listNetworkServices() const {
  std::vector<std::string> out;
  for (auto& line : split(run({"-listallnetworkservices"}), '\n'))
    if (!line.empty() && !startsWith(line, "An asterisk") && !startsWith(line, "*")) out.push_back(std::move(line));
  return out;
}

// The preference list is the outer loop, so it wins over listing order: services ["Thunderbolt
// Bridge", "Ethernet"] give "Ethernet". With none of the preferred names the first listed service
// is used; an empty list gives nullopt.
std::optional<std::string> SystemProxy::primaryNetworkService() const {
  auto services = listNetworkServices();
  for (const char* preferred : {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN", "Thunderbolt Bridge"})
    for (const auto& s : services)
      if (s == preferred) return s;
  if (services.empty()) return std::nullopt;
  return services.front();
}

std::optional<SystemProxy::PriorState> SystemProxy::captured() const {
  std::lock_guard lock(priorLock_);
  return prior_;
}

// Enabled is true when that line contains "yes" anywhere, in any case; the port stays text. Lines
// that match no key are ignored, so empty output yields {service, false, "", ""}.
SystemProxy::Snapshot SystemProxy::readProxy(const std::string& flag, const std::string& service) const {
  Snapshot snap{service, false, "", ""};
  for (const auto& line : split(run({flag, service}), '\n')) {
    if (startsWith(line, "Enabled:")) snap.enabled = toLower(line).find("yes") != std::string::npos;
    else if (startsWith(line, "Server:")) snap.host = valueAfter(line, "Server:");
    else if (startsWith(line, "Port:")) snap.port = valueAfter(line, "Port:");
  }
  return snap;
}

std::pair<bool, std::string> SystemProxy::readAutoProxy(const std::string& service) const {
  bool enabled = false;
  std::string url;
  for (const auto& line : split(run({"-getautoproxyurl", service}), '\n')) {
    if (startsWith(line, "Enabled:")) enabled = toLower(line).find("yes") != std::string::npos;
    else if (startsWith(line, "URL:")) url = valueAfter(line, "URL:");
  }
  // The tool's "(null)" for an unset URL becomes empty, which restore treats as no URL and answers
  // by switching the state off.
  if (toLower(url) == "(null)") url.clear();
  return {enabled, url};
}

bool SystemProxy::readAutoDiscovery(const std::string& service) const {
  // The whole output, lowercased, counts as on when it contains "on" or "yes" anywhere.
  std::string out = toLower(run({"-getproxyautodiscovery", service}));
  return out.find("on") != std::string::npos || out.find("yes") != std::string::npos;
}

std::vector<std::string> SystemProxy::readBypassDomains(const std::string& service) const {
  std::vector<std::string> domains;
  for (const auto& line : split(run({"-getproxybypassdomains", service}), '\n'))
    if (auto d = trim(line); !d.empty()) domains.push_back(std::move(d));
  // networksetup words an empty list as a sentence ("There aren't any bypass
  // domains set on Wi-Fi."); it must not come back as a domain.
  if (domains.size() == 1) {
    std::string only = toLower(domains[0]);
    if (only.find("no bypass") != std::string::npos || only.find("empty") != std::string::npos ||
        only.find("aren't any bypass domains") != std::string::npos)
      domains.clear();
  }
  return domains;
}

// Runs once per run: a capture in prior_ makes later switches keep it. priorLock_ is held
// throughout, so captured() waits until the capture is complete.
void SystemProxy::capturePriorIfNeeded(const std::string& service, const LocalProxies& ours) {
  std::lock_guard lock(priorLock_);
  if (prior_) return;
  // What an earlier run left goes back first, so that what is read below is
  // the user's own.
  (void)settleKeptCaptureLocked();
  // Our own proxies, switched on by a run that kept no capture, are not the
  // user's: held as off, with no server, so that a restore switches them off.
  auto unlessOurs = [&](Snapshot s, int port) {
    // Web and secure web are matched against the HTTP port and SOCKS against the SOCKS port, so
    // only the exact ports of this switch are masked here.
    if (isOurProxy(s, ours.host, port)) s = Snapshot{s.service, false, "", ""};
    return s;
  };
  PriorState p;
  p.service = service;
  p.web = unlessOurs(readProxy("-getwebproxy", service), ours.httpPort);
  p.secureWeb = unlessOurs(readProxy("-getsecurewebproxy", service), ours.httpPort);
  p.socks = unlessOurs(readProxy("-getsocksfirewallproxy", service), ours.socksPort);
  std::tie(p.autoProxyEnabled, p.autoProxyURL) = readAutoProxy(service);
  if (isOurRoutingURL(p.autoProxyURL, ours.host, ours.httpPort)) {
    p.autoProxyEnabled = false;
    p.autoProxyURL.clear();
  }
  p.autoDiscovery = readAutoDiscovery(service);
  p.bypassDomains = readBypassDomains(service);
  // Written to the file before prior_ is set, so the state in memory and on disk describe the same
  // capture.
  keepCapture(p, ours);
  prior_ = std::move(p);
}

void SystemProxy::keepCapture(const PriorState& prior, const LocalProxies& ours) const {
  // With no capture file the capture exists only in prior_, and nothing is kept for the next
  // launch.
  if (captureFile_.empty()) return;
  // Without it a crash would lose the user's settings, but the switch itself
  // still works.
  if (auto r = ProxyCaptureFile::save(captureFile_, KeptCapture{prior, ours}); !r)
    diagnostic("keep capture: " + r.error().message());
}

void SystemProxy::forgetKeptCapture() const {
  if (captureFile_.empty()) return;
  if (auto r = ProxyCaptureFile::remove(captureFile_); !r) diagnostic(r.error().message());
}

// Expects opMu_. A capture kept by a run that ended without its restore goes
// back while the system still shows that run's proxies; once the user has
// set things since, it is only dropped. Either way it is settled once, as a
// restore clears the capture in memory whether it succeeds or not.
std::optional<Result<void>> SystemProxy::settleKeptCaptureLocked() {
  // Outcomes: no file, an unreadable file or no capture in it give nullopt; an unreadable file is
  // left where it is. A readable capture is removed after the check below, even when its restore
  // failed.
  if (captureFile_.empty()) return std::nullopt;
  auto kept = ProxyCaptureFile::load(captureFile_);
  if (!kept) {
    diagnostic("kept capture not used: " + kept.error().message());
    return std::nullopt;
  }
  if (!*kept) return std::nullopt;
  const KeptCapture& k = **kept;
  std::optional<Result<void>> restored;
  if (showsOurs(k.prior.service, k.ours)) restored = restore(k.prior);
  forgetKeptCapture();
  return restored;
}

// Uses the recorded ports, unlike disableLeftovers, which accepts any port on our host; the
// automatic URL counts only while its state is on.
bool SystemProxy::showsOurs(const std::string& service, const LocalProxies& ours) const {
  if (isOurProxy(readProxy("-getwebproxy", service), ours.host, ours.httpPort) ||
      isOurProxy(readProxy("-getsecurewebproxy", service), ours.host, ours.httpPort) ||
      isOurProxy(readProxy("-getsocksfirewallproxy", service), ours.host, ours.socksPort))
    return true;
  auto [autoOn, url] = readAutoProxy(service);
  return autoOn && isOurRoutingURL(url, ours.host, ours.httpPort);
}

Result<bool> SystemProxy::restoreKeptCapture() {
  std::lock_guard op(opMu_);
  // A capture of this run's own means the file on disk is this run's, so nothing is settled.
  if (captured()) return false;
  auto restored = settleKeptCaptureLocked();
  if (!restored) return false;
  // The restore's error is passed on although the kept file is already gone.
  if (!*restored) return restored->error();
  return true;
}

Result<void> SystemProxy::setBypassDomains(const std::string& service, const std::vector<std::string>& domains) const {
  std::vector<std::string> args = {"-setproxybypassdomains", service};
  // "Empty" is the argument that clears the list; a failure there is ignored and reported as
  // success. Otherwise every domain is passed as its own argument.
  if (domains.empty()) {
    args.push_back("Empty");
    (void)runThrowing(args);
    return {};
  }
  args.insert(args.end(), domains.begin(), domains.end());
  if (auto r = runThrowing(args); !r) return r.error();
  return {};
}

// Capture comes before any change; automatic configuration and discovery are switched off best
// effort. Each proxy gets its host and port before its state goes on, and the first failing step,
// or the bypass list last, rolls everything back to the capture.
Result<void> SystemProxy::enableManualProxies(const std::string& host, int httpPort, int socksPort,
                                              const std::vector<std::string>& bypassDomains) {
  std::lock_guard op(opMu_);
  auto service = primaryNetworkService();
  if (!service) return Error(kNoServiceText, kProxyNoService);
  capturePriorIfNeeded(*service, LocalProxies{host, httpPort, socksPort});
  (void)runThrowing({"-setautoproxystate", *service, "off"});
  (void)runThrowing({"-setproxyautodiscovery", *service, "Off"});
  const std::string http = std::to_string(httpPort), socks = std::to_string(socksPort);
  const std::vector<std::vector<std::string>> steps = {
      {"-setwebproxy", *service, host, http},         {"-setwebproxystate", *service, "on"},
      {"-setsecurewebproxy", *service, host, http},   {"-setsecurewebproxystate", *service, "on"},
      {"-setsocksfirewallproxy", *service, host, socks}, {"-setsocksfirewallproxystate", *service, "on"},
  };
  for (const auto& step : steps)
    if (auto r = runThrowing(step); !r) return rollBack(r.error());
  if (auto r = setBypassDomains(*service, bypassDomains); !r) return rollBack(r.error());
  return {};
}

Result<void> SystemProxy::enableAutoSplit(const std::string& host, int httpPort, int socksPort) {
  std::lock_guard op(opMu_);
  auto service = primaryNetworkService();
  if (!service) return Error(kNoServiceText, kProxyNoService);
  capturePriorIfNeeded(*service, LocalProxies{host, httpPort, socksPort});
  // A new URL each time, so that the system fetches the document again.
  const std::string url = "http://" + host + ":" + std::to_string(httpPort) + "/proxy.pac?v=" + std::to_string(now_());
  if (auto r = runThrowing({"-setautoproxyurl", *service, url}); !r) return rollBack(r.error());
  // Only the URL and its state roll back on failure; switching off discovery and the three manual
  // proxies afterwards is best effort.
  if (auto r = runThrowing({"-setautoproxystate", *service, "on"}); !r) return rollBack(r.error());
  (void)runThrowing({"-setproxyautodiscovery", *service, "Off"});
  (void)runThrowing({"-setwebproxystate", *service, "off"});
  (void)runThrowing({"-setsecurewebproxystate", *service, "off"});
  (void)runThrowing({"-setsocksfirewallproxystate", *service, "off"});
  return {};
}

// A switch that failed half-way goes back to the capture; the capture is
// kept only when that fails too, so that the end of the connection tries again.
Result<void> SystemProxy::rollBack(Error cause) {
  // A copy taken under priorLock_; the restore itself runs without that lock, under the caller's
  // opMu_.
  std::optional<PriorState> prior = captured();
  // Only a restore that succeeded clears prior_ and the file; after a failure both stay, so
  // restoreOrDisable restores again at the end of the connection.
  if (prior && restore(*prior)) {
    std::lock_guard lock(priorLock_);
    prior_.reset();
    forgetKeptCapture();
  }
  return cause;
}

Result<void> SystemProxy::applyProxy(const std::string& setCmd, const std::string& stateCmd,
                                     const Snapshot& snap) const {
  // An empty port counts as "0", and then no server is written: a snapshot held as off with no
  // server only switches the state off, leaving the server fields as they are. A failure writing
  // the server is ignored; only the state command's failure counts.
  const std::string port = snap.port.empty() ? "0" : snap.port;
  if (port != "0" && !snap.host.empty()) (void)runThrowing({setCmd, snap.service, snap.host, port});
  if (auto r = runThrowing({stateCmd, snap.service, onOff(snap.enabled)}); !r) return r.error();
  return {};
}

Result<void> SystemProxy::restore(const PriorState& p) const {
  // Every setting goes back even when one fails: a restore that stopped
  // early would leave the rest pointing at proxies that are about to go.
  Result<void> first;
  keepFirst(first, applyProxy("-setwebproxy", "-setwebproxystate", p.web));
  keepFirst(first, applyProxy("-setsecurewebproxy", "-setsecurewebproxystate", p.secureWeb));
  keepFirst(first, applyProxy("-setsocksfirewallproxy", "-setsocksfirewallproxystate", p.socks));
  // A captured URL is written back with its own state; without one, automatic configuration is
  // just switched off. These and the discovery step never affect the result.
  if (!p.autoProxyURL.empty()) {
    (void)runThrowing({"-setautoproxyurl", p.service, p.autoProxyURL});
    (void)runThrowing({"-setautoproxystate", p.service, onOff(p.autoProxyEnabled)});
  } else {
    (void)runThrowing({"-setautoproxystate", p.service, "off"});
  }
  (void)runThrowing({"-setproxyautodiscovery", p.service, p.autoDiscovery ? "On" : "Off"});
  // Errors that count: the three proxy states and a non-empty bypass list; the first is returned
  // after every step has run.
  keepFirst(first, setBypassDomains(p.service, p.bypassDomains));
  return first;
}

// Ours: our host with the given port or, without one, with any port (an
// earlier run may have used others); or the relay's document on our host.
bool SystemProxy::isOurProxy(const Snapshot& s, const std::string& host, std::optional<int> port) {
  if (!s.enabled || s.host != host || s.port.empty() || !isDigits(s.port)) return false;
  return !port || s.port == std::to_string(*port);
}

bool SystemProxy::isOurRoutingURL(std::string_view url, const std::string& host, std::optional<int> port) {
  const std::string prefix = "http://" + host + ":";
  if (!startsWith(url, prefix)) return false;
  url.remove_prefix(prefix.size());
  size_t slash = url.find('/');
  if (slash == 0 || slash == std::string_view::npos || !isDigits(url.substr(0, slash))) return false;
  if (port && url.substr(0, slash) != std::to_string(*port)) return false;
  url.remove_prefix(slash);
  return url == "/proxy.pac" || startsWith(url, "/proxy.pac?");
}

// Only switches states off and never writes servers or URLs back; any port on our host counts.
// Every check runs, and the first failure is returned. socksOnly leaves the web proxies and
// automatic configuration alone.
Result<void> SystemProxy::disableLeftovers(const std::string& service, bool socksOnly, const LocalProxies& ours) const {
  Result<void> first;
  auto off = [&](const char* stateCmd) {
    auto r = runThrowing({stateCmd, service, "off"});
    if (!r) keepFirst(first, r.error());
  };
  if (!socksOnly) {
    if (isOurProxy(readProxy("-getwebproxy", service), ours.host)) off("-setwebproxystate");
    if (isOurProxy(readProxy("-getsecurewebproxy", service), ours.host)) off("-setsecurewebproxystate");
    auto [autoOn, url] = readAutoProxy(service);
    if (autoOn && isOurRoutingURL(url, ours.host)) off("-setautoproxystate");
  }
  if (isOurProxy(readProxy("-getsocksfirewallproxy", service), ours.host)) off("-setsocksfirewallproxystate");
  return first;
}

Result<void> SystemProxy::restoreOrDisable(bool socksOnly, const LocalProxies& ours) {
  std::lock_guard op(opMu_);
  std::optional<PriorState> prior;
  {
    std::lock_guard lock(priorLock_);
    // Taken out of prior_ before the restore, so it goes back only once: the file is forgotten and
    // the capture dropped even when the restore fails.
    prior = std::exchange(prior_, std::nullopt);
  }
  if (prior) {
    Result<void> restored = restore(*prior);
    forgetKeptCapture();
    return restored;
  }
  // Without a capture of this run, a kept one is settled; only when that restored nothing are our
  // own leftovers switched off.
  if (auto restored = settleKeptCaptureLocked()) return *restored;
  auto service = primaryNetworkService();
  if (!service) return Error(kNoServiceText, kProxyNoService);
  return disableLeftovers(*service, socksOnly, ours);
}

}  // namespace ostrel::app
