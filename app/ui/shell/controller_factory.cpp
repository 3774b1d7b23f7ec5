#include "app/ui/shell/controller_factory.h"

#include <QString>
#include <QStringList>

#include "app/controller/warp_controller.h"
#include "app/services/daemon_socket.h"

namespace ostrel::ui {

namespace {

// OSTREL_HEALTH_TIMING_MS="FIRST,EVERY" shortens the health monitor's pauses
// for a run against the local service, whose tests cannot wait minutes.
void healthTimingFromEnvironment(app::WarpController::Timing& timing) {
  QStringList parts = qEnvironmentVariable("OSTREL_HEALTH_TIMING_MS").split(',');
  if (parts.size() != 2) return;
  bool firstOk = false, everyOk = false;
  int first = parts[0].toInt(&firstOk), every = parts[1].toInt(&everyOk);
  if (!firstOk || !everyOk || first < 1 || every < 1) return;
  timing.healthFirstDelay = std::chrono::milliseconds(first);
  timing.healthInterval = std::chrono::milliseconds(every);
}

}  // namespace

QObject* makeWarpController(QObject* parent) {
  auto deps = app::WarpController::Dependencies::production();
  deps.daemon.sock = app::daemonSocketPath();
  healthTimingFromEnvironment(deps.timing);
  return new app::WarpController(std::move(deps), parent);
}

}  // namespace ostrel::ui
