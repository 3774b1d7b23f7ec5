#include "app/controller/app_controller.h"

#include <QCoreApplication>

#include "app/proxy/process_utils.h"

namespace ostrel::app {

WarpController& appController() {
  static WarpController* controller = new WarpController(QCoreApplication::instance());
  return *controller;
}

bool quitCleanup(WarpController* controller, const DaemonLink& daemon, const AppPreferences& prefs,
                 const platform::ToolTable& tools) {
  // First, so that no flow of the controller acts after the sweep below.
  if (controller) controller->shutdown();
  (void)daemon.call("stop");
  int port = prefs.resolvedSocksPort();
  // terminatePid reads the command line first and spares every other program.
  for (int32_t pid : listenerPids(port, tools)) terminatePid(pid, tools);
  // The flows have ended or been given up on: what still runs now is a step
  // that took no stop, and waiting longer would only hold the quit up.
  return !controller || controller->waitForWorkers(controller->dependencies().timing.workersEndWait);
}

}  // namespace ostrel::app
