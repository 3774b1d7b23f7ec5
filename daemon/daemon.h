// The daemon's single state record. Every daemon component works on it; each
// group of fields sits with the lock that guards it.
//
// Lock order: opMu first and held for a whole start, stop or restart; then at
// most one of tmu, mu and rmu at a time, each only around its own fields and
// work; pinQueue's lock is a leaf. Counters, the generation, shuttingDown and
// directDoms are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/result.h"
#include "common/service.h"
#include "common/task_group.h"
#include "daemon/config_file.h"
#include "daemon/direct_pins.h"
#include "daemon/protocol.h"
#include "daemon/route_record.h"
#include "daemon/route_spec.h"
#include "daemon/supervision.h"

namespace ostrel::daemon {

namespace dns {
class DnsProxy;
}
class ChinaIPList;
class ControlServer;

inline constexpr const char* kVersion = "0.3.1";
inline constexpr const char* kDefaultSocketPath = "/var/run/ostrel.sock";
inline constexpr const char* kDefaultListen = "127.0.0.1:53";

// Every outside program ends within this: one that hangs (a wedged route(8))
// must not hold up a stop or the shutdown. Far above what any of them needs.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{10000};
// A clean-up removes the routes that are this daemon's beyond its fixed
// tables and excludes (direct-domain pins, leftovers) within this; what is
// left stays recorded in "routes-added" and goes at the next clean-up or
// boot. A stop thus ends within seconds however many there are.
inline constexpr std::chrono::milliseconds kSweepTimeLimit{5000};

struct Daemon {
  // New: cannot fail. A missing logger logs to standard error.
  static std::unique_ptr<Daemon> New(std::string configPath, std::string vadroConfig, std::string sock,
                                     std::string listen, bool manageDNS, std::shared_ptr<const Logger> log);
  ~Daemon();

  // ---- start-up, serving, shutdown
  void Boot();
  // Runs the control socket until it fails (or stopServing is called).
  Result<void> Serve();
  // Ends Serve: closes the listener and every connection (in-process users).
  void stopServing();
  // Orderly stop; only the first call acts, later ones wait until it is done.
  // It stops serving first. The deadline bounds the DNS proxy's shutdown
  // (none when absent).
  void Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // ---- configuration file
  // config.yml as it reads now: a file that cannot be read or decoded is
  // logged (once for each new problem) and what was decoded is used.
  FileConfig readConfig();
  // The same with the errors it met, for the callers that tell them.
  LoadedConfig loadConfig();
  // One load-change-save under configMu; a failed write is logged, so is a
  // broken file kept beside the new one.
  Result<FileConfig> rewriteConfig(const ConfigChange& change);

  // ---- control protocol
  // With unreadable, the error of a config.yml that could not be read at
  // all: the status then lacks its excludes, which are not known.
  Status status(std::optional<Error>* unreadable = nullptr);
  Stats stats();

  // ---- tunnel supervision
  Result<void> startTunnel();
  void stopTunnel();
  Result<void> reconnectTunnel();
  Result<void> startTunnelLocked();
  void stopTunnelLocked();
  void superviseTunnel(std::stop_token stop, std::shared_ptr<OneShot> done, bool http2, bool useIPv6,
                       uint64_t generation);
  void onDeviceCreated(const std::string& name, uint64_t generation);
  void onTunnelConnected(uint64_t generation);
  void onTunnelDisconnected(uint64_t generation);
  void netwatch();

  // ---- routes
  // One route(8) edit; "not in table" and "File exists" count as success,
  // other failures are logged and otherwise ignored. True when the edit
  // succeeded. The caller holds rmu.
  bool applyRoute(bool del, const routeSpec& spec, const std::string& gw, const std::string& iface);
  std::string gateway();   // the IPv4 default gateway, "" when unknown
  std::string gateway6();  // the IPv6 default gateway, "" when unknown
  std::string resolveEndpointIP();
  void pinEndpointDirect(uint64_t generation);
  void assertRouting(const std::string& iface, uint64_t generation);
  void clearSplitDefault();
  void clearRouting();
  // Deletes every installed route that the configuration as it reads now no
  // longer asks for (a removed exclude, the China list switched off).
  void dropUnwantedRoutes();
  // At boot: deletes the routes that the record of an earlier run lists (a
  // daemon that died left them), within limit; what is left goes at the next
  // clean-up.
  void removeLeftoverRoutes(std::chrono::milliseconds limit = kCommandTimeLimit);
  // Whether the last route batch, not cleared since, was this generation's
  // through iface and gw.
  bool routedThrough(const std::string& iface, uint64_t generation, const std::string& gw);

  // ---- DNS
  // The "dns" command's mode must be saved before it is applied; the
  // tunnel's own apply re-applies the file's mode and goes on when the save
  // of it fails.
  enum class DnsSave { Required, BestEffort };
  Result<std::string> applyDNS(const std::string& mode, const std::string& value, DnsSave save = DnsSave::Required);
  // Caller holds mu: shuts a running proxy down (bounded by deadline), clears px.
  void stopDnsProxyLocked(std::optional<std::chrono::steady_clock::time_point> deadline);
  void applyDNSForTunnel();
  void restoreDNSAfterTunnel();
  void refreshDirectDoms();
  // Host routes around the tunnel for the addresses of a direct domain,
  // the first directPinCap of them: queued (without blocking), then waited
  // for. pinDirect does both.
  PinQueue::Ticket queueDirectPins(std::vector<std::string> addresses);
  void awaitDirectPins(const PinQueue::Ticket& ticket);
  void pinDirect(const std::vector<std::string>& addresses);
  void freeResolver();
  // At boot: a claim that the marker names and no proxy of this daemon backs
  // (its daemon died) is given back, so that lookups work until a tunnel
  // claims the resolver again.
  void freeLeftoverResolver();

  // ---- China list, exit probes
  void refreshChinaIPList();
  // refreshChinaIPList on a task of its own, unless one runs already: that
  // one serves this request too. The error when no task can be started.
  Result<void> startChinaRefresh();
  std::vector<ExitProbe> probeExits();

  // ---- fixed after New
  std::string configPath;
  std::string vadroConfig;
  std::string sock;
  std::string listen;
  bool manageDNS = true;
  std::shared_ptr<const Logger> log;
  std::shared_ptr<TunnelEngine> engine;  // the built-in engine; tests script their own
  SupervisionTimings timings;

  // ---- DNS state, guarded by mu
  std::mutex mu;
  std::shared_ptr<dns::DnsProxy> px;
  std::string dnsMode = "cloudflare";
  std::string dnsUpstream;
  std::string dnsErr;
  // Every network service whose resolver the daemon set and has not given
  // back, in claim order (the primary service may change while claimed).
  std::vector<std::string> dnsClaimed;
  // Raised under mu by every restoreDNSAfterTunnel: an applyDNS that saw the
  // tunnel connected before a restore ran must not start a proxy after it.
  std::atomic<uint64_t> dnsEpoch{0};

  // ---- serialises start, stop and restart
  std::mutex opMu;

  // ---- tunnel state, guarded by tmu
  std::mutex tmu;
  bool tunnelOn = false;
  bool tunConnected = false;
  std::shared_ptr<std::stop_source> tunCancel;
  std::shared_ptr<OneShot> tunDone;
  std::shared_ptr<OneShot> prevDone;
  std::string tunIface;
  std::string tunErr;
  std::string tunEndpoint;

  // ---- route edits, guarded by rmu
  std::mutex rmu;
  std::string pinnedEndpoint;
  DirectPins directPins;
  // Every route this daemon added and has not deleted since, by its
  // destination: a clean-up removes them all, whatever the lists say now,
  // and after a crash the next daemon's boot does.
  RouteRecord installedRoutes;
  struct RouteBatch {
    uint64_t generation = 0;
    std::string iface, gateway;
  } lastBatch;

  // Pin requests of DNS answers.
  PinQueue pinQueue;

  std::atomic<uint64_t> routeGen{0};
  // Direct domains, replaced whole.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> directDoms{
      std::make_shared<const std::vector<std::string>>()};
  std::shared_ptr<ChinaIPList> chinaIPs;
  std::atomic<bool> chinaRefreshing{false};

  std::atomic<int64_t> statReconnects{0};
  std::atomic<int64_t> statAsserts{0};
  std::atomic<int64_t> statHeals{0};
  std::atomic<int64_t> statDNSQueries{0};
  std::atomic<int64_t> statDNSPins{0};
  std::atomic<bool> shuttingDown{false};
  OneShot shutdownDone;

  std::chrono::steady_clock::time_point startedAt;
  OneShot netwatchStop;
  std::once_flag netwatchOnce;

  // Serialises every load-change-save of the configuration file, so that
  // concurrent commands lose no change. A leaf lock: nothing else is taken
  // while it is held (applyDNS takes it inside mu). Readers take no lock:
  // the file is replaced by rename, never rewritten in place.
  std::mutex configMu;
  // Serialises the reads: a file at its bound decodes to tens of megabytes
  // and every status reads it, so clients at once must not each hold a
  // decoded copy. A leaf lock.
  std::mutex configReadMu;
  // The configuration problem last logged; a leaf lock.
  std::mutex configLogMu;
  std::string configProblem;
  void noteConfigProblem(const std::optional<Error>& readError, const std::optional<Error>& decodeError);

  // Outside dependencies that tests replace; the defaults are the real ones.
  struct Seams {
    // The system resolver's addresses for a host name; empty: getaddrinfo.
    std::function<std::vector<IpAddress>(const std::string& host)> lookupHost;
    // Runs in a route batch between its generation check under tmu and the
    // one under rmu.
    std::function<void()> beforeRouteLock;
    std::string chinaListURL = service::kChinaListURL;
    std::string chinaListCAFile;  // empty: the system's trust store
    std::chrono::milliseconds chinaListTimeout{30000};
    int exitProbePort = 443;
    std::chrono::milliseconds exitProbeTimeout{3000};
    std::chrono::milliseconds routeTimeLimit = kCommandTimeLimit;  // each route(8) run
    std::chrono::milliseconds sweepTimeLimit = kSweepTimeLimit;
    size_t directPinCap = kDirectPinCap;
  };
  Seams seams;

  // Tasks started and not waited for ("start a task that ..."); joined when
  // the record goes away.
  TaskGroup tasks;

 private:
  Daemon() = default;
  std::unique_ptr<ControlServer> server_;
};

// Default paths under the console user's home.
std::string DefaultConfigPath();
std::string DefaultVadroConfigPath();
std::string consoleUserHome();
std::pair<uint32_t, uint32_t> consoleUIDGID();

// The only way the daemon runs outside programs. The program is a tool name of
// the system tool table. cmdRun folds the combined output into the error;
// cmdOut returns standard output and discards standard error. A program still
// running at the limit is killed, with whatever it started, and the error says
// so ("timed out after 10s").
Result<void> cmdRun(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = kCommandTimeLimit);
Result<std::string> cmdOut(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = kCommandTimeLimit);

}  // namespace ostrel::daemon
