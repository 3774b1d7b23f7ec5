// Where the app finds the daemon's control socket: the path in OSTREL_SOCK
// (the variable the daemon's own ctl client reads), else "/var/run/ostrel.sock"
// under the system root (app_paths.h), so that a daemon started under a
// private folder is the one the app drives and installs against.
#pragma once

#include <string>

namespace ostrel::app {

std::string daemonSocketPath();

}  // namespace ostrel::app
