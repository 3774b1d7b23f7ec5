// The proxy-mode start: the engine's SOCKS server, the exit probe through it,
// and in the system proxy mode the HTTP relay and the system proxy settings,
// with the HTTP/2 fallback.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

QCoro::Task<Result<StartOutcome>> WarpController::startTunnel(ConnectionMode, bool, bool, SplitTunnelMode, int, int,
                                                              std::shared_ptr<VadroEngine>,
                                                              std::shared_ptr<HttpSocksRelay>, bool, TaskHandle) {
  co_return Result<StartOutcome>(ConnectError::cancelled());
}

}  // namespace ostrel::app
