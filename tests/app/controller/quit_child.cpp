// The app's life in small, for the quit tests: a controller on the rig's
// peers connects, gets into the state the scenario names, and quits the way
// the app does (aboutToQuit runs the quit clean-up, SIGINT and SIGTERM quit
// as the Quit item does, the controller goes with the app object).
// Lines on standard output tell the parent where it stands:
//   engine-config PATH   the engines of this run carry PATH on their command line
//   port N               the SOCKS port
//   quitting             the quit begins now (with "signal": send it one now)
//   detail TEXT          every detail line
//   proxies JSON         the system proxy settings once the quit steps have run
//
// Scenarios:
//   tun-start       quit while the daemon's readiness wait of the start runs
//   socks-start     quit while the engine start waits for a readiness line
//   tun-heal        quit while a heal waits for the daemon's tunnel
//   socks-heal      quit while a heal stops an engine that ignores SIGTERM
//   proxy-connected quit while connected in the system proxy mode, whose
//                   switch replaced a web proxy of the user's own
// A second argument "signal" leaves the quit to a signal from the parent.
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>  // the rig's fixtures check with its macros

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/controller/app_controller.h"
#include "app/ui/shell/quit_on_signal.h"
#include "tests/app/controller/controller_rig.h"

using namespace ostrel::app;
using namespace ostrel::app::testing;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ostrel::ui::QuitOnSignal quitOnSignal;
  const std::string scenario = argc > 1 ? argv[1] : "";
  const bool bySignal = argc > 2 && std::string(argv[2]) == "signal";
  const bool tun = scenario.starts_with("tun-");
  const bool heal = scenario.ends_with("-heal");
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
    if (systemProxy)
      (void)ostrel::runProcess(std::string(OSTREL_STANDIN_DIR) + "/networksetup",
                               {"-setwebproxy", "Wi-Fi", "proxy.corp.example", "3128"});
    std::unique_ptr<WarpController> controller = rig.makeOwn();
    WarpController& c = *controller;
    say("engine-config " + rig.sandbox().workDir() + "/config.json");
    say("port " + std::to_string(rig.sandbox().port()));
    QObject::connect(&c, &WarpController::detailChanged, [&c] { say("detail " + c.detail().toStdString()); });

    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
      quitCleanup(controller.get(), DaemonLink{rig.daemon().path(), {}}, AppPreferences(rig.settings));
    });

    // The moment to quit, looked at every few milliseconds.
    std::function<bool()> quitNow;
    if (scenario == "tun-start") quitNow = [&] { return rig.daemon().count("start") == 1; };
    if (scenario == "socks-start") quitNow = [&] { return rig.engineStarts().size() == 1; };
    if (scenario == "tun-heal") quitNow = [&] { return rig.daemon().count("restart") == 1; };
    if (scenario == "socks-heal") quitNow = [&] { return c.healing(); };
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
