// A controller wired to real peers: the stand-in engine on a free port, the
// real HTTP relay and SOCKS gateway, trace_peer pages for the exit probes,
// the networksetup stand-in behind a real SystemProxy that keeps its capture
// in the sandbox, and a scripted control socket for the daemon. The
// installer, the conflict scan and the traffic monitor's ticker are small
// scripted stand-ins. Every limit is short; the monitors are off unless a
// test sets their intervals.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/warp_controller.h"
#include "app/services/exit_probe.h"
#include "common/files.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "tests/app/controller/control_socket_peer.h"
#include "tests/app/vadro_fixtures.h"

namespace ostrel::app::testing {

using namespace std::chrono_literals;

// Runs the main loop until cond holds, at most limit.
template <class F>
bool spinUntil(F cond, std::chrono::milliseconds limit = 15s) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void spinFor(std::chrono::milliseconds d) {
  spinUntil([] { return false; }, d);
}

// The daemon's control socket: every command gets its scripted reply line
// (an ok reply by default); every request is recorded.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::string path)
      : peer_(std::move(path), [this](const ControlRequest& r) { return answer(r); }) {}
  const std::string& path() const { return peer_.path(); }

  void answer(const std::string& cmd, nlohmann::json reply) {
    std::lock_guard lock(mu_);
    replies_[cmd] = reply.dump();
  }
  // The reply to cmd waits this long (the socket serves one at a time).
  void delay(const std::string& cmd, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delays_[cmd] = d;
  }
  // On: every connection is closed without a reply, as by a daemon that was
  // killed (requests are still recorded).
  void silent(bool on) {
    std::lock_guard lock(mu_);
    silent_ = on;
  }
  // The tunnel as "status" reports it once "start" was received.
  void tunnelComesUp(const std::string& iface = "utun7") {
    std::lock_guard lock(mu_);
    upIface_ = iface;
  }
  std::vector<std::string> commands() const { return peer_.commands(); }
  // The last of "start" and "stop" was "start".
  bool tunnelStarted() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int count(const std::string& cmd) const { return int(peer_.count(cmd)); }
  // Each request's arguments as sent; null for a request without any.
  std::vector<nlohmann::json> argsOf(const std::string& cmd) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : peer_.requests())
      if (r.cmd == cmd) out.push_back(r.args.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.args));
    return out;
  }

 private:
  std::optional<std::string> answer(const ControlRequest& r) {
    std::chrono::milliseconds wait;
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (silent_) return std::nullopt;
      if (r.cmd == "start") started_ = true;
      if (r.cmd == "stop") started_ = false;
      auto d = delays_.find(r.cmd);
      wait = d == delays_.end() ? 0ms : d->second;
      if (auto it = replies_.find(r.cmd); it != replies_.end()) {
        out = it->second;
      } else {
        nlohmann::json status = {{"ok", false}, {"tunnel_on", false}, {"connected", false}};
        if (started_ && !upIface_.empty())
          status = {{"ok", true}, {"tunnel_on", true}, {"connected", true}, {"tun_iface", upIface_}};
        out = nlohmann::json{{"ok", true}, {"msg", ""}, {"status", status}}.dump();
      }
    }
    std::this_thread::sleep_for(wait);
    return out + "\n";
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  bool started_ = false;
  bool silent_ = false;
  std::string upIface_;
  // Last: it serves from its own thread until it goes, before the state above.
  ControlSocketPeer peer_;
};

// Every text the controller showed in its detail line, and every phase, in
// order.
// Disconnects when it goes: the controller may outlive it and keep changing.
class DetailLog {
 public:
  explicit DetailLog(WarpController& c) {
    detail_ = QObject::connect(&c, &WarpController::detailChanged, &c,
                               [this, &c] { texts.push_back(c.detail().toStdString()); });
    phase_ = QObject::connect(&c, &WarpController::phaseChanged, &c, [this, &c] { phases.push_back(c.phase()); });
  }
  ~DetailLog() {
    QObject::disconnect(detail_);
    QObject::disconnect(phase_);
  }
  DetailLog(const DetailLog&) = delete;
  DetailLog& operator=(const DetailLog&) = delete;
  bool saw(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
  std::vector<std::string> texts;
  std::vector<WarpPhase> phases;

 private:
  QMetaObject::Connection detail_, phase_;
};

class IdleTicker : public NetworkTrafficMonitor::Ticker {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
  void stop() override {}
};

// The monitors loop until cancelled and a coroutine frame is freed only by
// its own last resumption: stop them and let the resumptions and workers run
// out before the controller goes, so that no suspended frame is left behind.
inline void windDown(std::unique_ptr<WarpController>& controller) {
  if (controller) {
    controller->stopHealthMonitor();
    controller->clearTunStatus();
  }
  for (int round = 0; round < 3; ++round) {
    if (controller) controller->waitForWorkers(std::chrono::seconds(20));
    QThreadPool::globalInstance()->waitForDone(20000);
    spinFor(std::chrono::milliseconds(20));
  }
  controller.reset();
}

class ControllerRig {
 public:
  ControllerRig()
      : daemon_(sandbox_.path("d.sock")),
        warpOn_({"-warp", "on", "-loc", "NL", "-colo", "AMS", "-ip", "198.51.100.9"}),
        warpOff_({"-warp", "off", "-loc", "DE", "-colo", "FRA", "-ip", "192.0.2.44"}),
        monitor_(monitorDeps()),
        proxy_(std::string(OSTREL_STANDIN_DIR) + "/networksetup", [this] { return clock_++; }, captureFile()) {
    setenv("OSTREL_SIM_DIR", sandbox_.path("sim").c_str(), 1);
    (void)mkdirAll(sandbox_.path("sim"), 0755);
    settings.setInteger(keys::kSocksPort, sandbox_.port());
    settings.setInteger(keys::kHTTPProxyPort, freePort());
    sandbox_.writeConfig();
  }
  ~ControllerRig() {
    // Workers still running a teardown use the peers below.
    // Their resumptions are queued on the main loop: let the flows end, so
    // that no suspended frame is left behind.
    if (controller_) settle();
    windDown(controller_);
    unsetenv("OSTREL_SIM_DIR");
  }

  WarpController::Dependencies dependencies() {
    WarpController::Dependencies d;
    d.settings = &settings;
    d.daemon.sock = daemon_.path();
    d.daemon.limits.exchange = 3s;
    d.makeEngine = [this](int port) {
      VadroEngine::Options o = sandbox_.options();
      o.timing.readinessLimit = engineReadinessLimit;
      return std::make_shared<VadroEngine>(port, std::move(o));
    };
    d.makeRelay = [] { return std::make_shared<HttpSocksRelay>(); };
    d.makeGateway = [this] {
      LocalSocksGateway::Hooks hooks;
      hooks.clearPort = [this](int port) {
        if (gatewayClearPort) gatewayClearPort(port);
      };
      return std::make_shared<LocalSocksGateway>(std::move(hooks), LocalSocksGateway::Timing{});
    };
    d.ensureDaemonInstalled = [this](std::stop_token) -> Result<void> {
      ++installs;
      if (duringInstall) duringInstall();
      std::lock_guard lock(mu_);
      if (installResults.empty()) return {};
      Result<void> r = installResults.front();
      installResults.pop_front();
      return r;
    };
    d.syncDaemonPreferences = [this] { ++syncs; };
    d.systemProxy = &proxy_;
    d.trafficMonitor = &monitor_;
    d.scanConflicts = [this] {
      ++scans;
      std::lock_guard lock(mu_);
      return report;
    };
    d.fetchViaSocks = [this](int port, std::stop_token stop) {
      if (beforeSocksProbe) beforeSocksProbe(stop);
      ExitProbeOptions o;
      o.traceURL = (socksWarpOff || (quicBlocked && !lastEngineUsedHttp2()) ? warpOff_ : warpOn_).url();
      o.home = sandbox_.home();
      o.stop = std::move(stop);
      return ExitProbe::fetchViaCurlSocks(port, o);
    };
    d.fetchDirect = [this](std::stop_token stop) {
      ExitProbeOptions o;
      o.traceURL = (directWarpOff ? warpOff_ : warpOn_).url();
      o.home = sandbox_.home();
      o.stop = std::move(stop);
      return ExitProbe::fetchViaCurlDirect(o);
    };
    d.probeAllGateways = [](int, std::string) { return std::map<std::string, int>{}; };
    d.tools = &platform::ToolTable::system();
    d.timing.connectLimit = connectLimit;
    d.timing.daemonReadyLimit = daemonReadyLimit;
    d.timing.daemonReadyPoll = 20ms;
    d.timing.portFreeWait = 500ms;
    d.timing.statusPollInterval = 1h;
    d.timing.healthFirstDelay = healthFirstDelay;
    d.timing.healthInterval = healthInterval;
    d.timing.healReadyLimit = healReadyLimit;
    d.timing.cancelWait = cancelWait;
    d.timing.daemonReturnLimit = daemonReturnLimit;
    return d;
  }

  WarpController& make() {
    controller_ = std::make_unique<WarpController>(dependencies());
    return *controller_;
  }
  // A controller the caller owns (the rig does not wind it down).
  std::unique_ptr<WarpController> makeOwn() { return std::make_unique<WarpController>(dependencies()); }
  WarpController& controller() { return *controller_; }

  // Waits for the end of the attempt or teardown under way.
  bool settle(std::chrono::milliseconds limit = 20s) {
    return spinUntil(
        [this] {
          auto p = controller_->phase();
          return !controller_->connecting() && p != WarpPhase::stopping && p != WarpPhase::preparing &&
                 p != WarpPhase::startingEngine;
        },
        limit);
  }

  // Engine switches for the next start (the manager reads them at creation).
  void engineSwitch(const std::string& key, const std::string& value) { sandbox_.set(key, value); }
  std::vector<std::string> engineStarts() const {
    std::vector<std::string> out;
    for (const auto& inv : sandbox_.invocations())
      if (inv.find(" socks ") != std::string::npos || inv.starts_with("socks ")) out.push_back(inv);
    return out;
  }
  bool lastEngineUsedHttp2() const {
    auto starts = engineStarts();
    return !starts.empty() && starts.back().starts_with("--http2");
  }

  // Networksetup stand-in.
  std::vector<std::vector<std::string>> networksetupCalls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : splitLines(readFile(sandbox_.path("sim/networksetup.log")).valueOr("")))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  bool networksetupRan(const std::string& flag) const {
    for (const auto& c : networksetupCalls())
      if (!c.empty() && c[0] == flag) return true;
    return false;
  }
  void networksetupFailsOn(const std::string& match) {
    ASSERT_TRUE(writeFileAtomic(sandbox_.path("sim/networksetup.fail"), match + "\nrefused", 0644));
  }
  void networksetupWorks() { ::unlink(sandbox_.path("sim/networksetup.fail").c_str()); }
  // The proxy settings of a service as the stand-in keeps them: web,
  // secureweb and socks {enabled, server, port}, auto_url, auto_enabled,
  // discovery, bypass; null for a service it never changed.
  nlohmann::json proxySettings(const std::string& service = "Wi-Fi") const {
    auto all = nlohmann::json::parse(readFile(sandbox_.path("sim/networksetup.proxies")).valueOr("{}"), nullptr, false);
    return all.is_object() && all.contains(service) ? all[service] : nlohmann::json();
  }
  // Nothing of the service points anywhere: every proxy and the automatic
  // configuration are off.
  bool systemProxyOff(const std::string& service = "Wi-Fi") const {
    auto s = proxySettings(service);
    if (s.is_null()) return true;
    for (const char* p : {"web", "secureweb", "socks"})
      if (s[p]["enabled"].get<bool>()) return false;
    return !s["auto_enabled"].get<bool>();
  }

  MemorySettingsStore settings;
  NetworkConflictDetector::Report report;
  std::deque<Result<void>> installResults;
  // The probe through the engine sees a non-WARP exit unless HTTP/2 is used.
  std::atomic<bool> quicBlocked = false;
  std::atomic<bool> socksWarpOff = false;
  std::chrono::milliseconds engineReadinessLimit = 5s;
  std::chrono::milliseconds connectLimit = 30s;
  std::chrono::milliseconds daemonReadyLimit = 3s;
  std::chrono::milliseconds healthFirstDelay = 1h;
  std::chrono::milliseconds healthInterval = 1h;
  std::chrono::milliseconds healReadyLimit = 3s;
  std::chrono::milliseconds cancelWait = 5s;
  std::chrono::milliseconds daemonReturnLimit = 5s;
  std::atomic<bool> directWarpOff = false;
  // Run on the worker before a probe through the engine, with its stop token.
  std::function<void(std::stop_token)> beforeSocksProbe;
  // Run by the SOCKS gateway's start before it binds.
  std::function<void(int port)> gatewayClearPort;
  // Run on the worker by the daemon install, where the administrator prompt
  // waits; it takes no stop, as a step that is deaf to it.
  std::function<void()> duringInstall;
  std::atomic<int> installs = 0;
  std::atomic<int> syncs = 0;
  std::atomic<int> scans = 0;

  // Where the system proxy keeps its capture: the engine's folder, the app's
  // Application Support one.
  std::string captureFile() const { return sandbox_.workDir() + "/proxy-capture.json"; }
  // A SystemProxy of another run of the app on the same stand-in and file.
  SystemProxy otherRunsProxy() {
    return SystemProxy(std::string(OSTREL_STANDIN_DIR) + "/networksetup", [this] { return clock_++; }, captureFile());
  }
  EngineSandbox& sandbox() { return sandbox_; }
  ScriptedDaemon& daemon() { return daemon_; }
  SystemProxy& systemProxy() { return proxy_; }
  NetworkTrafficMonitor& monitor() { return monitor_; }

 private:
  NetworkTrafficMonitor::Dependencies monitorDeps() {
    NetworkTrafficMonitor::Dependencies d;
    d.counters = [] { return std::optional<std::vector<LinkCounters>>(std::vector<LinkCounters>{}); };
    d.ticker = std::make_unique<IdleTicker>();
    return d;
  }

  std::mutex mu_;
  EngineSandbox sandbox_;
  ScriptedDaemon daemon_;
  TracePeer warpOn_;
  TracePeer warpOff_;
  NetworkTrafficMonitor monitor_;
  std::atomic<int64_t> clock_ = 1700000000;
  SystemProxy proxy_;
  std::unique_ptr<WarpController> controller_;
};

}  // namespace ostrel::app::testing
