// Placeholder until this component lands: it answers as a daemon without it
// would, never with a success that did not happen.
#include "daemon/daemon.h"

namespace ostrel::daemon {

Result<void> Daemon::startTunnelLocked() {
  if (shuttingDown) return Error("daemon shutting down");
  return Error("load vadro config: tunnel engine not built in");
}

void Daemon::stopTunnelLocked() {
  {
    std::lock_guard lock(tmu);
    if (tunDone) prevDone = tunDone;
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
  log->info("tunnel stopped");
}

Result<void> Daemon::startTunnel() {
  std::lock_guard lock(opMu);
  return startTunnelLocked();
}

void Daemon::stopTunnel() {
  std::lock_guard lock(opMu);
  stopTunnelLocked();
}

Result<void> Daemon::reconnectTunnel() {
  std::lock_guard lock(opMu);
  stopTunnelLocked();
  return startTunnelLocked();
}

void Daemon::netwatch() {
  while (!netwatchStop.waitFor(std::chrono::seconds(5))) {
  }
}

}  // namespace ostrel::daemon
