// Placeholder until this component lands: it answers as a daemon without it
// would, never with a success that did not happen.
#include "daemon/daemon.h"

namespace ostrel::daemon {

void Daemon::applyRoute(bool, const routeSpec&, const std::string&, const std::string&) {}
std::string Daemon::gateway() { return ""; }
std::string Daemon::gateway6() { return ""; }
std::string Daemon::resolveEndpointIP() { return ""; }
void Daemon::pinEndpointDirect(uint64_t) {}
void Daemon::assertRouting(const std::string&, uint64_t) {}
void Daemon::clearSplitDefault() {}
void Daemon::clearRouting() {}

}  // namespace ostrel::daemon
