// The app shell's side of the controller: the process's one WarpController
// and the controller's part of quitting.
#pragma once

#include "app/controller/warp_controller.h"

namespace ostrel::app {

// Made on first use, on the main thread, as a child of the application
// object; it lives as long as the app.
WarpController& appController();

// Quitting: the controller's work is cancelled and waited for (a few seconds
// at most) and the system proxy settings it changed are put back, "stop"
// goes to the daemon in every mode (its answer and error are ignored), then
// every engine process listening on the SOCKS port is terminated; other
// listeners keep running. Blocks until done; the controller starts nothing
// afterwards.
//
// False when a blocking step of the controller still runs at the end (one
// that took no stop): it holds state of the process's own, so the process
// should then end without tearing that state down under it.
bool quitCleanup(WarpController* controller, const DaemonLink& daemon = {},
                 const AppPreferences& prefs = AppPreferences(),
                 const platform::ToolTable& tools = platform::ToolTable::system());

}  // namespace ostrel::app
