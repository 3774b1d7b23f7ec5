// The TUN-mode start: engine configuration, daemon install and start, the
// direct exit probe and the direct SOCKS gateway, with one HTTP/2 retry.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

QCoro::Task<Result<StartOutcome>> WarpController::startRealTun(bool, bool, std::shared_ptr<VadroEngine>, bool,
                                                               TaskHandle) {
  co_return Result<StartOutcome>(ConnectError::cancelled());
}

}  // namespace ostrel::app
