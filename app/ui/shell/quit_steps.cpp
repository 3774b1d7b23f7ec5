/*
 * Runs the quit steps in order: the "stop" call to the daemon first, then a scan of the listeners
 * on the SOCKS port that the preferences resolve.
 */
#include "app/ui/shell/quit_steps.h"

#include "app/proxy/process_utils.h"
#include "app/services/app_preferences.h"

namespace ostrel::ui {

void runQuitSteps(const QuitStepsOptions& options) {
  (void)app::DaemonClient::call("stop", {}, options.sock, options.limits);
  int port = app::AppPreferences(*options.settings).resolvedSocksPort();
  for (int32_t pid : app::listenerPids(port, *options.tools)) {
    // A listener is ended only when its arguments match the engine's command line.
    if (app::isEngineCommandLine(app::processArgs(pid, *options.tools))) app::terminatePid(pid, *options.tools);
  }
}

}  // namespace ostrel::ui
