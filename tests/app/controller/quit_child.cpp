// The app's life in small, for the quit tests: a controller on the rig's
// peers connects, gets into the state the scenario names, and quits the way
// the app does (aboutToQuit runs the quit clean-up, SIGINT and SIGTERM quit
// as the Quit item does, the controller goes with the app object).
// Lines on standard output tell the parent where it stands:
//   engine-config PATH   the engines of this run carry PATH on their command line
//   port N               the SOCKS port
//   prompt-dir PATH      the administrator prompt's command line holds PATH
//   quitting             the quit begins now (with "signal": send it one now)
//   detail TEXT          every detail line
//   ended 0|1            whether the quit's clean-up found every step ended
//   proxies JSON         the system proxy settings once the quit steps have run
//
// Scenarios:
//   tun-start       quit while the daemon's readiness wait of the start runs
//   socks-start     quit while the engine start waits for a readiness line
//   tun-heal        quit while a heal waits for the daemon's tunnel
//   socks-heal      quit while a heal stops an engine that ignores SIGTERM
//   tun-prompt      quit while the app's own installer shows its
//                   administrator prompt (the osascript stand-in), which
//                   stays open for a minute
//   tun-held-step   quit while the install is held by a step that takes no
//                   stop at all, for a minute
//   proxy-connected quit while connected in the system proxy mode, whose
//                   switch replaced a web proxy of the user's own
// Further arguments: "signal" leaves the quit to a signal from the parent;
// "one-cpu" runs the whole process on one CPU.
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>  // the rig's fixtures check with its macros
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/controller/app_controller.h"
#include "app/services/daemon_installer.h"
#include "app/ui/shell/quit_on_signal.h"
#include "tests/app/controller/controller_rig.h"

using namespace ostrel::app;
using namespace ostrel::app::testing;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The first CPU the process may use, for it and every thread it starts.
bool pinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// The app's own installer, under the sandbox: nothing is installed or up to
// date there, so it stages the daemon and asks for the administrator
// password through the osascript stand-in, whose prompt stays up for a
// minute. The socket it waits for is the rig's daemon.
std::function<ostrel::Result<void>(std::stop_token)> heldPromptInstaller(ControllerRig& rig) {
  static const ostrel::platform::ToolTable tools(OSTREL_STANDIN_DIR, "");
  InstallLayout layout;
  const std::string base = rig.sandbox().path("install");
  layout.installedExecutable = base + "/usr/local/libexec/ostreld";
  layout.launchDaemonsDir = base + "/Library/LaunchDaemons";
  layout.bootLog = base + "/var/log/ostreld.boot.log";
  layout.socketPath = rig.daemon().path();
  layout.applicationSupport = base + "/Application Support";
  layout.temporaryDir = base + "/tmp";
  layout.resourcesDir = base + "/app";
  layout.workingDir.clear();
  layout.homeDir.clear();
  // Any executable does: the prompt never gets to run it.
  writeText(layout.resourcesDir + "/ostreld", "#!/bin/sh\nexit 0\n", 0755);
  writeText(rig.sandbox().path("sim/osascript.hold"), "60000");
  say("prompt-dir " + layout.temporaryDir);
  auto installer = std::make_shared<DaemonInstaller>(AppPreferences(rig.settings), layout, tools);
  return [installer](std::stop_token stop) { return installer->ensureInstalled(std::move(stop)); };
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto flag = [&](const char* name) { return std::find(args.begin() + std::min<size_t>(args.size(), 1), args.end(), name) != args.end(); };
  // Before any thread: those started later inherit it.
  if (flag("one-cpu") && !pinToOneCpu()) return 3;
  QCoreApplication application(argc, argv);
  ostrel::ui::QuitOnSignal quitOnSignal;
  const std::string scenario = args.empty() ? "" : args[0];
  const bool bySignal = flag("signal");
  const bool tun = scenario.starts_with("tun-");
  const bool heal = scenario.ends_with("-heal");
  const bool prompt = scenario == "tun-prompt";
  const bool heldStep = scenario == "tun-held-step";
  const bool systemProxy = scenario == "proxy-connected";
  {
    ControllerRig rig;
    rig.settings.setString(keys::kConnectionMode, tun ? "real_tun" : systemProxy ? "global_tun" : "socks");
    rig.settings.setBool(keys::kPreferHTTP2, true);  // one try, no retry
    rig.daemon().tunnelComesUp(tun && heal ? "utun7" : "");
    // Every wait the quit meets is far longer than the quit may take.
    rig.daemonReadyLimit = 60s;
    rig.healReadyLimit = 60s;
    rig.engineReadinessLimit = 60s;
    rig.connectLimit = 120s;
    if (heal) {
      rig.healthFirstDelay = 50ms;
      rig.healthInterval = 50ms;
    }
    if (scenario == "socks-start") {
      rig.engineSwitch("VADRO_STANDIN_MARKER", "");  // never ready
      rig.engineSwitch("VADRO_STANDIN_LISTEN", "0");  // nothing on the port for the sweep to find
    }
    if (scenario == "socks-heal") rig.engineSwitch("VADRO_STANDIN_IGNORE_TERM", "1");
    // Deaf to the stop; the process ends long before it would wake.
    if (heldStep) rig.duringInstall = [] { std::this_thread::sleep_for(60s); };
    if (systemProxy)
      (void)ostrel::runProcess(std::string(OSTREL_STANDIN_DIR) + "/networksetup",
                               {"-setwebproxy", "Wi-Fi", "proxy.corp.example", "3128"});
    WarpController::Dependencies deps = rig.dependencies();
    if (prompt) deps.ensureDaemonInstalled = heldPromptInstaller(rig);
    auto controller = std::make_unique<WarpController>(std::move(deps));
    WarpController& c = *controller;
    say("engine-config " + rig.sandbox().workDir() + "/config.json");
    say("port " + std::to_string(rig.sandbox().port()));
    QObject::connect(&c, &WarpController::detailChanged, [&c] { say("detail " + c.detail().toStdString()); });

    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
      bool ended = quitCleanup(controller.get(), DaemonLink{rig.daemon().path(), {}}, AppPreferences(rig.settings));
      say(std::string("ended ") + (ended ? "1" : "0"));
    });

    // The moment to quit, looked at every few milliseconds.
    std::function<bool()> quitNow;
    if (scenario == "tun-start") quitNow = [&] { return rig.daemon().count("start") == 1; };
    if (scenario == "socks-start") quitNow = [&] { return rig.engineStarts().size() == 1; };
    if (scenario == "tun-heal") quitNow = [&] { return rig.daemon().count("restart") == 1; };
    if (scenario == "socks-heal") quitNow = [&] { return c.healing(); };
    if (prompt) quitNow = [&] { return !ostrel::readFile(rig.sandbox().path("sim/osascript.log")).valueOr("").empty(); };
    if (heldStep) quitNow = [&] { return rig.installs == 1; };
    if (systemProxy) quitNow = [&] { return c.phase() == WarpPhase::connected; };
    if (!quitNow) return 2;
    bool broken = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (heal && c.phase() == WarpPhase::connected && !broken) {
        broken = true;  // the connection goes bad once it is up
        if (tun) rig.daemon().tunnelComesUp("");
        else rig.socksWarpOff = true;
      }
      if (!quitNow()) return;
      watch.stop();
      say("quitting");
      if (!bySignal) QCoreApplication::quit();
    });
    watch.start(5);
    c.connect();
    application.exec();
    say("proxies " + rig.proxySettings().dump());
    controller.reset();  // the controller goes with the app object
  }
  return 0;  // the application object's end waits for the worker pool
}
