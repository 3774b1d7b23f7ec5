/*
 * Picks the daemon's socket: a non-empty OSTREL_SOCK, else the default socket path under the
 * system root.
 */
#include "app/services/daemon_socket.h"

#include <cstdlib>

#include "app/services/app_paths.h"
#include "app/services/daemon_client.h"

namespace ostrel::app {

std::string daemonSocketPath() {
  const char* sock = std::getenv("OSTREL_SOCK");
  return sock && *sock ? sock : systemPath(DaemonClient::kSocketPath);
}

}  // namespace ostrel::app
