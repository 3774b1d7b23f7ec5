// What the app does on its way out, on the main thread before the process
// ends: tell the daemon "stop" (whatever the mode; the answer and any error
// are ignored) and end the engine processes that listen on the SOCKS port.
// Listeners of other programs keep running. The system proxy settings and
// the local relay and gateway are left to the end of the process.
#pragma once

#include <string>

#include "app/services/daemon_client.h"
#include "app/services/settings_store.h"
#include "platform/tools.h"

namespace ostrel::ui {

struct QuitStepsOptions {
  std::string sock;             // the daemon's control socket
  app::SettingsStore* settings;  // for the SOCKS port
  const platform::ToolTable* tools = &platform::ToolTable::system();
  app::DaemonClientLimits limits{};
};

void runQuitSteps(const QuitStepsOptions& options);

}  // namespace ostrel::ui
