// The command-line SOCKS lifecycle self-test ("--verify-socks-lifecycle"):
// starts the engine's SOCKS server exactly as the app does (or adopts a
// healthy one), stops it again, and tells through its exit code whether the
// port was left free. It runs before any window, controller or settings
// migration exists; the application entry exits with run()'s result.
//
// Exit codes: 0 started (or adopted), stopped, and the port is free; 1 the
// start failed; 2 the start returned without a running engine; 3 the port
// is still held after the stop (or lsof could not run).
#pragma once

#include <chrono>
#include <optional>
#include <iostream>
#include <string>

#include "app/proxy/vadro_engine.h"
#include "app/services/settings_store.h"

namespace ostrel::app::SocksLifecycleSelfTest {

struct Options {
  std::optional<int> port;             // none: resolvedSocksPort of the settings
  SettingsStore* settings = nullptr;   // null: the app's own store
  VadroEngine::Options engine;   // the manager's, as the controller would pass them
  std::ostream* out = &std::cout;  // "[self-test] OK"
  std::ostream* err = &std::cerr;  // every other line
  std::chrono::milliseconds settle{300};  // between the stop and the last look at the port
};

// One line describing the port's listeners: lsof's listing with " | "
// between its lines, "(none)", or "(lsof failed)".
std::string listenerSnapshot(int port, const platform::ToolTable& tools = platform::ToolTable::system());

// Runs the test and returns the exit code.
int run(const Options& options);

}  // namespace ostrel::app::SocksLifecycleSelfTest
