// Where the app finds the daemon's control socket: "/var/run/ostrel.sock",
// or the path in OSTREL_SOCK (the variable the daemon's own ctl client reads),
// so that a daemon started under a private folder can be driven by the app.
#pragma once

#include <string>

namespace ostrel::app {

std::string daemonSocketPath();

}  // namespace ostrel::app
