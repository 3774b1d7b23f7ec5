/*
 * Builds the daemon record and runs its start-up and orderly stop, and holds the helpers that find
 * the console user's support folder and run outside programs. New fills every field and makes the
 * control server last; Boot clears what a dead daemon left, reads the configuration and starts the
 * gateway watcher once; Shutdown and the destructor both signal the watcher, stop serving, stop
 * the tunnel and stop the DNS proxy under mu. cmdRun and cmdOut both run a tool under a time limit
 * and differ in which output they keep.
 */
#include "daemon/daemon.h"

#include <cstdlib>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "daemon/china_list.h"
#include "daemon/config_file.h"
#include "daemon/control_server.h"
#include "platform/console.h"
#include "platform/tools.h"

namespace ostrel::daemon {

std::unique_ptr<Daemon> Daemon::New(std::string configPath, std::string vadroConfig, std::string sock,
                                    std::string listen, bool manageDNS, std::shared_ptr<const Logger> log) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->configPath = std::move(configPath);
  d->vadroConfig = std::move(vadroConfig);
  d->sock = std::move(sock);
  d->listen = std::move(listen);
  d->manageDNS = manageDNS;
  // A null logger is replaced by one made here, so every later log call can use log without a
  // check.
  d->log = log ? std::move(log) : std::make_shared<const Logger>(2);
  d->engine = builtinTunnelEngine();
  d->dnsMode = "cloudflare";
  d->startedAt = std::chrono::steady_clock::now();
  d->chinaIPs = std::make_shared<ChinaIPList>();
  d->chinaIPs->loadFromCIDRs(chinaBuiltin());
  // The callback captures the record's raw pointer; that stays valid because installedRoutes is a
  // member and goes away with the record.
  d->installedRoutes.attach([raw = d.get()] { return openSideFolder(*raw); });
  // The control server takes a reference to the record, so it is made after every other field is
  // set.
  d->server_ = std::make_unique<ControlServer>(*d);
  return d;
}

Daemon::~Daemon() {
  netwatchStop.signal();
  if (server_) server_->stop();
  {
    std::lock_guard lock(tmu);
    if (tunCancel) tunCancel->request_stop();
  }
  // Waits for every task spawned on tasks, the gateway watcher among them, so that none still
  // touches the record while it is torn down.
  tasks.joinAll();
  // The proxy's handler works on this record: it must stop first.
  std::lock_guard lock(mu);
  stopDnsProxyLocked(std::nullopt);
}

void Daemon::Boot() {
  // A daemon that died left the resolver on a proxy that is gone (every
  // lookup fails) and its routes: both go before anyone is served, the
  // resolver first, as it takes one command and routes may take many.
  if (manageDNS) freeLeftoverResolver();
  removeLeftoverRoutes();
  FileConfig cfg = readConfig();
  // An empty mode in the file keeps the default set in New.
  if (!cfg.DNS.Mode.empty()) {
    std::lock_guard lock(mu);
    dnsMode = cfg.DNS.Mode;
  }
  refreshDirectDoms();
  // A cache that cannot be read only warns; the built-in list loaded in New stays in use.
  if (auto unread = chinaIPs->LoadCache(dirName(configPath)))
    log->warn("china ip cache unreadable", {{"err", *unread}});
  // A second Boot starts no second watcher. A spawn that fails only warns, and the flag is still
  // consumed, so it is not retried.
  std::call_once(netwatchOnce, [this] {
    if (auto watching = tasks.spawn([this] { netwatch(); }); !watching)
      log->warn("gateway watcher not started", {{"err", watching.error()}});
  });
  // The mode is copied under mu so that the log call runs outside the lock.
  std::string mode;
  {
    std::lock_guard lock(mu);
    mode = dnsMode;
  }
  log->info("ostreld boot", {{"dns_preference", mode}, {"version", kVersion}});
}

void Daemon::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool expected = false;
  // The first caller flips false to true and does the work; every later caller blocks on
  // shutdownDone until that work signals it.
  if (!shuttingDown.compare_exchange_strong(expected, true)) {
    shutdownDone.wait();  // whoever ends the process, ends it after the clean-up
    return;
  }
  // The clients' descriptors go first: the clean-up runs route(8), which
  // needs some, and clients may have taken them all.
  stopServing();
  netwatchStop.signal();
  stopTunnel();
  {
    std::lock_guard lock(mu);
    // The tunnel is stopped before the proxy, and the deadline bounds only the proxy's shutdown;
    // the resolver is given back last.
    stopDnsProxyLocked(deadline);
  }
  if (manageDNS) freeResolver();
  shutdownDone.signal();
}

// An empty console user name, "root", or a name with no known home falls through to HOME; an unset
// or empty HOME gives "/var/root".
std::string consoleUserHome() {
  std::string name = trim(platform::consoleUserName());
  if (!name.empty() && name != "root")
    if (auto home = platform::userHome(name)) return *home;
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return "/var/root";
}

std::pair<uint32_t, uint32_t> consoleUIDGID() {
  auto ids = platform::consoleIds();
  return {ids.uid, ids.gid};
}

namespace {
// The home directory followed by "Library/Application Support/Ostrel"; the config path adds
// "daemon/config.yml" below it.
std::string supportDir() { return joinPath(joinPath(consoleUserHome(), "Library/Application Support"), "Ostrel"); }
}  // namespace

std::string DefaultConfigPath() { return joinPath(supportDir(), "daemon/config.yml"); }
std::string DefaultVadroConfigPath() { return joinPath(supportDir(), "config.json"); }

namespace {
RunOptions outputOptions(OutputMode mode, std::chrono::milliseconds limit) {
  RunOptions o;
  o.output = mode;
  o.timeout = limit;
  return o;
}
}  // namespace

Result<void> cmdRun(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  RunResult r = runProcess(platform::toolPath(program), args, outputOptions(OutputMode::Combined, limit));
  if (r.success()) return {};
  // On failure the trimmed combined output follows the failure text after ": "; blank output
  // leaves the failure text alone.
  std::string out = trim(r.out);
  if (out.empty()) return Error(r.failureText());
  return Error(r.failureText() + ": " + out);
}

Result<std::string> cmdOut(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  RunResult r = runProcess(platform::toolPath(program), args, outputOptions(OutputMode::StdoutOnly, limit));
  // Only the failure text is returned on error; on success standard output comes back untrimmed.
  if (!r.success()) return Error(r.failureText());
  return r.out;
}

}  // namespace ostrel::daemon
