#include "app/controller/app_controller.h"

#include <QCoreApplication>

#include "app/proxy/process_utils.h"

namespace ostrel::app {

WarpController& appController() {
  static WarpController* controller = new WarpController(QCoreApplication::instance());
  return *controller;
}

void quitCleanup(WarpController* controller, const DaemonLink& daemon, const AppPreferences& prefs,
                 const platform::ToolTable& tools) {
  // First, so that no flow of the controller acts after the sweep below.
  if (controller) controller->shutdown();
  (void)daemon.call("stop");
  int port = prefs.resolvedSocksPort();
  // terminatePid reads the command line first and spares every other program.
  for (int32_t pid : listenerPids(port, tools)) terminatePid(pid, tools);
}

}  // namespace ostrel::app
