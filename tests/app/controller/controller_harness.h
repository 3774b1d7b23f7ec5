// A WarpController wired to real local peers for the monitor, handler and
// switch tests: a scripted daemon on a control socket of its own, the
// stand-in engine in a sandbox, the real relay and SOCKS gateway on free
// ports, the networksetup stand-in, and trace probes that the test scripts
// (the proxy modes can use a real trace page through the engine instead).
// Every interval is short; waits spin the Qt event loop with a bound
// (spinUntil of the rig).
#pragma once

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/warp_controller.h"
#include "app/services/exit_probe.h"
#include "app/services/settings_store.h"
#include "tests/app/controller/control_socket_peer.h"
#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {

using namespace std::chrono_literals;

inline TraceProbe warpProbe(std::string warp = "on", std::string ip = "203.0.113.7") {
  TraceProbe p;
  p.fetched = true;
  p.ip = std::move(ip);
  p.loc = "US";
  p.colo = "SJC";
  p.warp = std::move(warp);
  return p;
}

// The daemon as the tests script it: a tunnel that is up or down ("start"
// brings it up, "stop" takes it down, an accepted "restart" brings it back
// unless restartHeals is off), its excludes (changed by exclude and
// include), and answers that can refuse.
struct DaemonScript {
  bool answers = true;  // false: every connection closes without a reply
  bool connected = true;
  std::string iface = "utun7";
  std::vector<std::string> excludes;
  std::string configUnreadable;  // not empty: "status" fails with it, without the excludes
  bool dnsOk = true;
  bool excludeOk = true;
  bool restartOk = true;
  bool restartHeals = true;  // an accepted restart brings the tunnel back
  std::string restartMsg;
  std::chrono::milliseconds restartDelay{0};
};

class ControllerHarness {
 public:
  ControllerHarness()
      : daemon(dir / "ostrel.sock", [this](const ControlRequest& r) { return answer(r); }),
        proxy(std::string(OSTREL_STANDIN_DIR) + "/networksetup", [this] { return clock_++; }),
        monitor(monitorDeps()) {
    setenv("OSTREL_SIM_DIR", (dir / "sim").c_str(), 1);
    (void)mkdirAll(dir / "sim", 0755);
    writeText(dir / "sim/networksetup.services", "Wi-Fi\n");
    settings.setInteger(keys::kSocksPort, sandbox.port());
    settings.setInteger(keys::kHTTPProxyPort, freePort());
    sandbox.writeConfig();
  }
  ~ControllerHarness() {
    windDown(controller);
    unsetenv("OSTREL_SIM_DIR");
  }

  WarpController::Dependencies deps() {
    WarpController::Dependencies d;
    d.settings = &settings;
    d.daemon.sock = daemon.path();
    d.daemon.limits.exchange = 2s;
    d.makeEngine = [this](int port) { return std::make_shared<VadroEngine>(port, sandbox.options()); };
    d.makeRelay = [] { return std::make_shared<HttpSocksRelay>(); };
    d.makeGateway = [] { return std::make_shared<LocalSocksGateway>(); };
    d.ensureDaemonInstalled = [](std::stop_token) { return Result<void>(); };
    d.syncDaemonPreferences = [this] { ++syncs; };
    d.systemProxy = &proxy;
    d.trafficMonitor = &monitor;
    d.scanConflicts = [this] {
      std::lock_guard lock(mu);
      return conflicts;
    };
    d.fetchViaSocks = [this](int port, std::stop_token stop) {
      ++socksProbes;
      if (beforeSocksProbe) beforeSocksProbe(stop);
      if (realTrace) {
        ExitProbeOptions o;
        o.traceURL = realTrace->url();
        return ExitProbe::fetchViaCurlSocks(port, o);
      }
      std::lock_guard lock(mu);
      return socksProbe;
    };
    d.fetchDirect = [this](std::stop_token) {
      ++directProbes;
      std::lock_guard lock(mu);
      return directProbe;
    };
    d.probeAllGateways = [this](int timeoutMs, std::string prefix) {
      std::lock_guard lock(mu);
      latencyArgs.emplace_back(timeoutMs, prefix);
      return latencies;
    };
    d.timing.connectLimit = 20s;
    d.timing.daemonReadyLimit = 3s;
    d.timing.daemonReadyPoll = 20ms;
    d.timing.statusPollInterval = 50ms;
    d.timing.healthFirstDelay = 40ms;
    d.timing.healthInterval = 60ms;
    d.timing.healReadyLimit = 1s;
    d.timing.exitSwitchSettle = 50ms;
    return d;
  }

  WarpController& make(std::function<void(WarpController::Dependencies&)> tweak = {}) {
    auto d = deps();
    if (tweak) tweak(d);
    controller = std::make_unique<WarpController>(std::move(d));
    return *controller;
  }

  // A successful connect in mode; the monitors are running afterwards.
  bool connectIn(ConnectionMode mode) {
    WarpController& c = *controller;
    c.setConnectionMode(mode);
    c.connect();
    return spinUntil([&] { return c.phase() == WarpPhase::connected; }, 20s);
  }

  DaemonScript script() {
    std::lock_guard lock(mu);
    return script_;
  }
  void edit(std::function<void(DaemonScript&)> change) {
    std::lock_guard lock(mu);
    change(script_);
  }
  void setDirect(TraceProbe p) {
    std::lock_guard lock(mu);
    directProbe = std::move(p);
  }
  void setSocks(TraceProbe p) {
    std::lock_guard lock(mu);
    socksProbe = std::move(p);
  }
  void setLatencies(std::map<std::string, int> m) {
    std::lock_guard lock(mu);
    latencies = std::move(m);
  }
  // Serves the proxy modes' probes from a real trace page through the engine.
  void useRealTrace(std::vector<std::string> args = {"-ip", "198.51.100.4", "-loc", "DE", "-colo", "FRA", "-warp", "on"}) {
    realTrace = std::make_unique<TracePeer>(std::move(args));
  }
  // Kills the engine processes that listen on the SOCKS port.
  void killEngine() {
    for (int32_t pid : listenerPids(sandbox.port())) ::kill(pid, SIGKILL);
  }

  TempDir dir;
  std::mutex mu;  // guards the scripted answers below and the daemon script
  DaemonScript script_;
  EngineSandbox sandbox;
  MemorySettingsStore settings;
  ControlSocketPeer daemon;
  SystemProxy proxy;
  NetworkTrafficMonitor monitor;
  std::unique_ptr<TracePeer> realTrace;
  // Run on the worker before a probe through the engine, with its stop token.
  std::function<void(std::stop_token)> beforeSocksProbe;
  std::unique_ptr<WarpController> controller;

  NetworkConflictDetector::Report conflicts;
  TraceProbe directProbe = warpProbe();
  TraceProbe socksProbe = warpProbe();
  std::map<std::string, int> latencies;
  std::vector<std::pair<int, std::string>> latencyArgs;
  std::atomic<int> syncs{0};
  std::atomic<int> directProbes{0};
  std::atomic<int> socksProbes{0};

 private:
  static NetworkTrafficMonitor::Dependencies monitorDeps() {
    NetworkTrafficMonitor::Dependencies d;
    d.counters = [] { return std::optional<std::vector<LinkCounters>>(std::vector<LinkCounters>{}); };
    d.ticker = std::make_unique<IdleTicker>();
    return d;
  }

  nlohmann::json statusJson(const DaemonScript& s) const {
    nlohmann::json st{{"tunnel_on", s.connected}, {"connected", s.connected}};
    if (!s.iface.empty()) st["tun_iface"] = s.iface;
    if (!s.excludes.empty()) st["excludes"] = s.excludes;
    return st;
  }

  std::optional<std::string> answer(const ControlRequest& r) {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> out;
    {
      std::lock_guard lock(mu);
      DaemonScript& s = script_;
      if (!s.answers) return std::nullopt;
      if (r.cmd == "ping") out = ControlSocketPeer::ok("pong", statusJson(s));
      else if (r.cmd == "status" && !s.configUnreadable.empty()) {
        nlohmann::json st = statusJson(s);
        st.erase("excludes");
        out = ControlSocketPeer::refused(s.configUnreadable, st);
      }
      else if (r.cmd == "status") out = ControlSocketPeer::ok("", statusJson(s));
      else if (r.cmd == "dns") out = s.dnsOk ? ControlSocketPeer::ok("dns set") : ControlSocketPeer::refused("bad dns mode");
      else if (r.cmd == "exclude" || r.cmd == "include") out = changeExcludes(s, r);
      else if (r.cmd == "start" || r.cmd == "stop") {
        s.connected = r.cmd == "start";
        out = ControlSocketPeer::ok(r.cmd == "start" ? "tunnel starting" : "tunnel stopped");
      }
      else if (r.cmd == "restart") {
        delay = s.restartDelay;
        if (s.restartOk && s.restartHeals) s.connected = true;
        out = s.restartOk ? ControlSocketPeer::ok("tunnel restarting") : ControlSocketPeer::refused(s.restartMsg);
      } else out = ControlSocketPeer::ok(r.cmd);
    }
    if (delay.count()) std::this_thread::sleep_for(delay);
    return out;
  }

  static std::string changeExcludes(DaemonScript& s, const ControlRequest& r) {
    if (!s.excludeOk || r.args.empty()) return ControlSocketPeer::refused("invalid exclude entry");
    auto& list = s.excludes;
    if (r.cmd == "exclude") list.push_back(r.args[0]);
    else std::erase(list, r.args[0]);
    return ControlSocketPeer::ok("ok");
  }

  int64_t clock_ = 1700000000;
};

}  // namespace ostrel::app::testing
