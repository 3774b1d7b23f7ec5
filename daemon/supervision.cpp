/*
 * Starts, stops and supervises the embedded tunnel run. Public operations take opMu and call the
 * Locked forms, so starts and stops never interleave. Each start or stop moves routeGen on; the
 * run's callbacks carry the generation they were made with and act only while it still equals
 * routeGen under tmu, so a stale run cannot touch a newer tunnel's state. A stop clears routes and
 * DNS, then cancels the run and waits on its OneShot, which the next start waits on too.
 */
#include "daemon/supervision.h"

#include "daemon/config_file.h"
#include "daemon/daemon.h"

namespace ostrel::daemon {

Result<void> Daemon::startTunnel() {
  std::lock_guard op(opMu);
  return startTunnelLocked();
}

void Daemon::stopTunnel() {
  std::lock_guard op(opMu);
  stopTunnelLocked();
}

Result<void> Daemon::reconnectTunnel() {
  std::lock_guard op(opMu);
  // opMu is held across both steps, so no other start or stop runs between them.
  stopTunnelLocked();
  return startTunnelLocked();
}

Result<void> Daemon::startTunnelLocked() {
  if (shuttingDown) return Error("daemon shutting down");
  std::unique_lock lock(tmu);
  if (tunnelOn) return {};
  if (auto prev = prevDone) {
    // tmu is dropped during the wait because the ending run's supervisor and callbacks take tmu;
    // holding it could keep that run from finishing.
    lock.unlock();
    if (!prev->waitFor(timings.previousWait)) return Error("previous tunnel still shutting down");
    lock.lock();
  }
  if (auto loaded = engine->LoadConfig(vadroConfig); !loaded) {
    log->warn("vadro config unreadable", {{"path", vadroConfig}, {"err", loaded.error()}});
    return loaded.error().wrap("load vadro config: ");
  }
  FileConfig cfg = readConfig();
  bool http2 = cfg.HTTP2;
  // An empty prefix or "none" turns the IPv6 endpoint off and hands the engine an empty prefix.
  bool useIPv6 = !(cfg.NAT64Prefix.empty() || cfg.NAT64Prefix == "none");
  engine->setNAT64Prefix(useIPv6 ? cfg.NAT64Prefix : "");

  auto cancel = std::make_shared<std::stop_source>();
  auto done = std::make_shared<OneShot>();
  // fetch_add returns the old value, so gen is the new one: from 5, routeGen becomes 6 and gen is
  // 6.
  uint64_t gen = routeGen.fetch_add(1) + 1;
  tunnelOn = true;
  tunConnected = false;
  tunCancel = cancel;
  tunDone = done;
  tunErr.clear();
  tunIface.clear();
  lock.unlock();

  if (auto ep = engine->SelectEndpointFromConfig(http2, useIPv6, 443)) {
    std::lock_guard l(tmu);
    tunEndpoint = *ep;
  }
  auto supervising = tasks.spawn([this, token = cancel->get_token(), done, http2, useIPv6, gen] {
    superviseTunnel(token, done, http2, useIPv6, gen);
  });
  if (!supervising) {
    // No run will ever end this generation: it must not look started.
    std::lock_guard l(tmu);
    // Rolled back only when no stop or start has moved the generation since.
    if (routeGen.load() == gen) {
      tunnelOn = false;
      tunCancel.reset();
      tunDone.reset();
    }
    return supervising.error().wrap("start tunnel: ");
  }
  log->info("tunnel starting (embedded vadro nativetun)", {{"gen", gen}, {"http2", http2}, {"ipv6ep", useIPv6}});
  // The device's creation pins the endpoint again.
  if (auto pinning = tasks.spawn([this, gen] { pinEndpointDirect(gen); }); !pinning)
    log->warn("endpoint pin deferred", {{"err", pinning.error()}});
  return {};
}

void Daemon::superviseTunnel(std::stop_token stop, std::shared_ptr<OneShot> done, bool http2, bool useIPv6,
                             uint64_t gen) {
  // The delay doubles after each exit while below doubleBelow, so it can reach just under twice
  // that.
  auto delay = timings.firstRetry;
  for (;;) {
    engine::NativeTunConfig cfg;
    cfg.InterfaceName = "utun";
    cfg.MTU = 1280;
    cfg.KeepalivePeriod = std::chrono::seconds(15);
    cfg.InitialPacketSize = 0;
    cfg.ReconnectDelay = std::chrono::seconds(1);
    cfg.AlwaysReconnect = true;
    cfg.Port = 443;
    cfg.UseHTTP2 = http2;
    cfg.UseIPv6 = useIPv6;
    cfg.AssignIPv4 = true;
    cfg.AssignIPv6 = false;
    cfg.OnDeviceFunc = [this, gen](const std::string& name) { onDeviceCreated(name, gen); };
    cfg.OnConnectFunc = [this, gen] { onTunnelConnected(gen); };
    cfg.OnDisconnectFunc = [this, gen] { onTunnelDisconnected(gen); };

    Result<void> ran = engine->Run(stop, std::move(cfg));
    // A requested stop leaves without recording an error; the stop has already cleared the state.
    if (stop.stop_requested()) break;
    std::string text = ran.ok() ? "exited before connect" : ran.error().message();
    {
      std::lock_guard lock(tmu);
      // A superseded run records nothing, keeping a newer tunnel's error and connected flag
      // intact.
      if (gen == routeGen.load()) {
        tunErr = text;
        tunConnected = false;
      }
    }
    std::optional<Error> err;
    if (!ran.ok()) err = ran.error();
    log->warn("tunnel exited; retrying", {{"err", err}, {"in", delay}, {"gen", gen}});
    if (!sleepUnlessStopped(delay, stop)) break;
    if (delay < timings.doubleBelow) delay *= 2;
  }
  // Reached on both exits; stopTunnelLocked and the next start wait on this.
  done->signal();
}

void Daemon::onDeviceCreated(const std::string& name, uint64_t gen) {
  {
    std::lock_guard lock(tmu);
    // Callbacks from a stopped or superseded run are dropped.
    if (!tunnelOn || gen != routeGen.load()) return;
    tunIface = name;
    tunConnected = false;
  }
  // Runs after tmu is released, since route edits take rmu and never hold it together with tmu.
  pinEndpointDirect(gen);
}

void Daemon::onTunnelConnected(uint64_t gen) {
  std::string iface;
  {
    std::lock_guard lock(tmu);
    if (!tunnelOn || gen != routeGen.load()) return;
    tunErr.clear();
    iface = tunIface;
  }
  statReconnects.fetch_add(1);
  // Routes go in before tunConnected is set, and netwatch acts only once connected, so it does not
  // repeat this batch while it runs.
  if (!iface.empty()) assertRouting(iface, gen);
  {
    std::lock_guard lock(tmu);
    if (tunnelOn && gen == routeGen.load()) tunConnected = true;
  }
  if (auto applying = tasks.spawn([this] { applyDNSForTunnel(); }); !applying) {
    log->warn("dns apply runs in the connect callback", {{"err", applying.error()}});
    // When no task can be spawned, DNS is applied inline, delaying this callback's return.
    applyDNSForTunnel();
  }
  if (auto refreshing = startChinaRefresh(); !refreshing)
    log->warn("china ip refresh not started", {{"err", refreshing.error()}});
}

void Daemon::onTunnelDisconnected(uint64_t gen) {
  {
    std::lock_guard lock(tmu);
    // A generation ends only by a stop, which clears the routes and gives
    // DNS back itself before it cancels the run: a clean-up here would only
    // repeat that one while the stop waits for the run to end, or take a
    // newer tunnel's routes.
    if (gen != routeGen.load()) return;
    tunConnected = false;
  }
  clearSplitDefault();
  restoreDNSAfterTunnel();
}

// The generation moves on and the state clears under tmu first, so the old run's callbacks stop
// acting; routes and DNS are cleared before the cancel. done is kept in prevDone, so a start after
// a timed-out wait still waits for the run to end.
void Daemon::stopTunnelLocked() {
  std::shared_ptr<std::stop_source> cancel;
  std::shared_ptr<OneShot> done;
  {
    std::lock_guard lock(tmu);
    cancel = std::move(tunCancel);
    done = std::move(tunDone);
    if (done) prevDone = done;
    routeGen.fetch_add(1);
    tunCancel.reset();
    tunDone.reset();
    tunnelOn = false;
    tunConnected = false;
    tunErr.clear();
    tunIface.clear();
  }
  clearRouting();
  restoreDNSAfterTunnel();
  if (cancel) cancel->request_stop();
  if (done && !done->waitFor(timings.stopWait)) log->warn("tunnel stop timed out waiting for nativetun.Run");
  log->info("tunnel stopped");
}

// Polls every gatewayTick until netwatchStop. It forgets the gateway whenever the tunnel is off or
// not yet connected; a first gateway the connect's batch already routed through is only
// remembered, and a later change re-asserts the routes and counts a heal.
void Daemon::netwatch() {
  std::string remembered;
  while (!netwatchStop.waitFor(timings.gatewayTick)) {
    std::string iface;
    bool on, connected;
    uint64_t gen;
    {
      std::lock_guard lock(tmu);
      iface = tunIface;
      on = tunnelOn;
      connected = tunConnected;
      gen = routeGen.load();
    }
    if (!on || !connected || iface.empty()) {
      remembered.clear();
      continue;
    }
    std::string gw = gateway();
    if (gw.empty() || gw == remembered) continue;
    if (remembered.empty() && routedThrough(iface, gen, gw)) {
      // The connect's own batch took this gateway: asserting it again would
      // only repeat every route.
      remembered = gw;
      continue;
    }
    if (!remembered.empty()) {
      log->info("gateway changed; re-asserting routes", {{"from", remembered}, {"to", gw}, {"gen", gen}});
      statHeals.fetch_add(1);
    }
    assertRouting(iface, gen);
    remembered = gw;
  }
}

}  // namespace ostrel::daemon
