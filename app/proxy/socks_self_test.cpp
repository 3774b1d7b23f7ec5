/*
 * Reports which processes listen on a TCP port by running lsof, and runs the SOCKS lifecycle
 * check: look at the port, start or adopt the engine's SOCKS server, stop it, wait, then look
 * again. Every step writes one "[self-test]" line, and run() returns the exit code of the first
 * step that fails.
 */
#include "app/proxy/socks_self_test.h"

#include <thread>

#include "app/services/app_preferences.h"
#include "app/services/unicode_text.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app::SocksLifecycleSelfTest {

namespace {

using namespace std::chrono_literals;

// Bounds each lsof run, so a hung lsof cannot stall the test.
constexpr auto kLsofLimit = 10s;
// Both the text shown for a free port and the value run() compares snapshots against.
constexpr const char* kNoListener = "(none)";

void line(std::ostream* stream, const std::string& text) { *stream << text << '\n' << std::flush; }

}  // namespace

// -nP keeps lsof from looking up names and ports; -iTCP with -sTCP:LISTEN limits it to TCP
// listeners on this port.
std::string listenerSnapshot(int port, const platform::ToolTable& tools) {
  RunOptions run;
  run.output = OutputMode::StdoutOnly;
  run.timeout = kLsofLimit;
  RunResult r = runProcess(tools.path("lsof"), {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"}, run);
  // Not "(none)", so a failure here after the stop makes run() return 3.
  if (!r.started()) return "(lsof failed)";
  std::string listing = trim(utf8OrEmpty(std::move(r.out)));
  if (listing.empty()) return kNoListener;
  return join(split(listing, '\n'), " | ");
}

int run(const Options& options) {
  const auto& tools = options.engine.tools ? *options.engine.tools : platform::ToolTable::system();
  // An explicit port wins; otherwise the given settings, or the standard ones, decide it.
  int port = options.port ? *options.port
                          : AppPreferences(options.settings ? *options.settings : standardSettings()).resolvedSocksPort();
  std::string before = listenerSnapshot(port, tools);
  line(options.err, "[self-test] listeners before: " + before);

  VadroEngine engine(port, options.engine);
  auto started = engine.ensureReady();
  // startSocks runs only when ensureReady succeeded, and `started` carries whichever failed first.
  if (started) started = engine.startSocks(false);
  if (!started) {
    line(options.err, "[self-test] FAIL: " + started.error().message());
    return 1;
  }
  if (!engine.isRunning()) {
    line(options.err, "[self-test] FAIL: startSocks returned but isRunning=false");
    return 2;
  }
  line(options.err, "[self-test] after start/adopt: " + listenerSnapshot(port, tools) + " isRunning=true");
  // Any text other than "(none)" before the start, "(lsof failed)" included, is reported as an
  // adopted engine.
  line(options.err, before == kNoListener ? "[self-test] started managed vadro (no prior listener)"
                                          : "[self-test] adopted/reused prior vadro (no second bind)");

  engine.stop();
  // Gives the port time to come free before the last look.
  std::this_thread::sleep_for(options.settle);
  std::string after = listenerSnapshot(port, tools);
  line(options.err, "[self-test] after stop: " + after);
  if (after == kNoListener) {
    line(options.out, "[self-test] OK");
    return 0;
  }
  line(options.err, "[self-test] FAIL: port still held after Disconnect policy");
  return 3;
}

}  // namespace ostrel::app::SocksLifecycleSelfTest
