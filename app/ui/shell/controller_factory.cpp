#include "app/ui/shell/controller_factory.h"

#include "app/controller/warp_controller.h"
#include "app/services/daemon_socket.h"

namespace ostrel::ui {

QObject* makeWarpController(QObject* parent) {
  auto deps = app::WarpController::Dependencies::production();
  deps.daemon.sock = app::daemonSocketPath();
  return new app::WarpController(std::move(deps), parent);
}

}  // namespace ostrel::ui
