// Placeholder until this component lands: it answers as a daemon without it
// would, never with a success that did not happen.
#include "daemon/daemon.h"

namespace ostrel::daemon {

Result<std::string> Daemon::applyDNS(const std::string&, const std::string&) {
  if (shuttingDown) return Error("shutting down");
  return Error("dns proxy not built in");
}
void Daemon::applyDNSForTunnel() {}
void Daemon::restoreDNSAfterTunnel() {}
void Daemon::refreshDirectDoms() {}
void Daemon::pinDirect(const std::vector<std::string>&) {}
void Daemon::freeResolver() {}
void Daemon::stopDnsProxyLocked(std::optional<std::chrono::steady_clock::time_point>) { px.reset(); }

}  // namespace ostrel::daemon
