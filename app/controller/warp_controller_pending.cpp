// Operations whose bodies land in their own files; each is removed from here
// when it does.
#include "app/controller/warp_controller.h"

namespace ostrel::app {

// Each operation from here down returns at once and changes no state; the coroutines complete
// without awaiting anything.
void WarpController::startStatusPolling() {}
void WarpController::clearTunStatus() {}
void WarpController::startHealthMonitor() {}
void WarpController::stopHealthMonitor() {}
QCoro::Task<> WarpController::runHealthCheck() { co_return; }
// Completes with false without probing, so any caller awaiting it would read the tunnel as
// unhealthy.
QCoro::Task<bool> WarpController::probeTunnelHealthy() { co_return false; }
QCoro::Task<> WarpController::healTunnel() { co_return; }

// These leave the settings, the daemon and every displayed field untouched.
void WarpController::applyDaemonDNSLive() {}
void WarpController::addDaemonExclude() {}
void WarpController::removeDaemonExclude(const QString&) {}
void WarpController::refreshDaemonStatus() {}
void WarpController::refreshExitProbes() {}
void WarpController::autoSelectFastestGateway() {}
void WarpController::refreshExit() {}
void WarpController::applyProbe(const TraceProbe&) {}
void WarpController::refreshConflicts() {}
void WarpController::applyConflictReport(const NetworkConflictDetector::Report&) {}

// Neither touches the running connection or the live-change task.
void WarpController::switchGatewayLive() {}
void WarpController::reapplySplitRoutingWhileConnected() {}

}  // namespace ostrel::app
