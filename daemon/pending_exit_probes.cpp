// Placeholder until this component lands: it answers as a daemon without it
// would, never with a success that did not happen.
#include "daemon/daemon.h"

namespace ostrel::daemon {

std::vector<ExitProbe> Daemon::probeExits() { return {}; }

}  // namespace ostrel::daemon
