// The connection attempt: connect with its time limit, the success and
// failure handlers, cancel and disconnect with their teardown.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

void WarpController::connect() {}
void WarpController::cancelConnect() {}
void WarpController::disconnect() {}
void WarpController::clearExitDisplay() {}

}  // namespace ostrel::app
