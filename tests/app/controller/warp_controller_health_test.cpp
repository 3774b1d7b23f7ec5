// The status poll, the health monitor and the self-heal, in the TUN mode
// against a scripted daemon and in the local SOCKS mode with the stand-in
// engine behind a real trace page.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/app/controller/controller_harness.h"

namespace ostrel::app::testing {
namespace {

std::string en(const QString& s) { return s.toStdString(); }

const std::string kConnectedText = "Connected · US/SJC · WARP on";

TEST(HealthMonitor, TunnelDownTwiceHealsThroughTheDaemonWithoutTracingTheDownChecks) {
  ControllerHarness h;
  // The tunnel goes down before the first check starts.
  WarpController& c = h.make([](WarpController::Dependencies& d) { d.timing.healthFirstDelay = 300ms; });
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  DetailLog log(c);
  int tracesBefore = h.directProbes;
  h.daemon.clear();
  // The trace requests made by the time the heal begins.
  int tracesAtHeal = -1;
  QObject::connect(&c, &WarpController::detailChanged, [&] {
    if (en(c.detail()) == "Tunnel unhealthy — self-healing…" && tracesAtHeal < 0) tracesAtHeal = h.directProbes;
  });
  h.edit([](DaemonScript& s) { s.connected = false; });

  ASSERT_TRUE(spinUntil([&] { return log.saw("Tunnel unhealthy — self-healing…"); }));
  EXPECT_TRUE(log.saw("Exit probe failed — retrying (1/2)"));
  EXPECT_EQ(tracesAtHeal, tracesBefore) << "a daemon that reports the tunnel down needs no trace request";
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && en(c.detail()) == kConnectedText; }));
  EXPECT_EQ(h.daemon.count("restart"), 1u);
  EXPECT_FALSE(c.healing());
  EXPECT_EQ(c.consecutiveHealthFails(), 0);
  // The heal's probe went through the tunnel's routes, and the status was read again.
  EXPECT_GT(h.directProbes, tracesBefore);
  EXPECT_TRUE(spinUntil([&] { return en(c.tunIface()) == "utun7"; }));
}

TEST(HealthMonitor, FirstCheckWaitsItsDelayAndTheNextOneTheInterval) {
  ControllerHarness h;
  WarpController& c = h.make([](WarpController::Dependencies& d) {
    d.timing.healthFirstDelay = 400ms;
    d.timing.healthInterval = 900ms;
  });
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  int afterConnect = h.directProbes;  // the connect's own probe
  spinFor(200ms);
  EXPECT_EQ(h.directProbes, afterConnect);
  ASSERT_TRUE(spinUntil([&] { return h.directProbes == afterConnect + 1; }, 2s));
  spinFor(500ms);
  EXPECT_EQ(h.directProbes, afterConnect + 1);
  EXPECT_TRUE(spinUntil([&] { return h.directProbes == afterConnect + 2; }, 2s));
}

TEST(HealthMonitor, RefusedRestartShowsHealFailedAndHealsAgainLater) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  DetailLog log(c);
  h.edit([](DaemonScript& s) {
    s.connected = false;
    s.restartOk = false;  // no message
  });
  std::string failed =
      L10n::healFailed(describe(DaemonError::commandFailed("restart failed"), AppLanguage::english), AppLanguage::english);
  ASSERT_TRUE(spinUntil([&] { return log.saw(failed); })) << ::testing::PrintToString(log.texts);
  EXPECT_EQ(c.phase(), WarpPhase::reconnecting);
  EXPECT_TRUE(c.isConnected());
  EXPECT_EQ(c.consecutiveHealthFails(), 1);

  // With the count left at 1 the next failed check heals at once.
  h.edit([](DaemonScript& s) { s.restartOk = true; });
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected; }));
  EXPECT_GE(h.daemon.count("restart"), 2u);
}

TEST(HealthMonitor, HealWhoseProbeFailsIsIncompleteAndStaysReconnecting) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  DetailLog log(c);
  h.edit([](DaemonScript& s) {
    s.connected = false;
    s.restartHeals = true;
  });
  h.setDirect(TraceProbe::failure("curl: (28) timed out"));
  ASSERT_TRUE(spinUntil([&] { return log.saw(L10n::healIncomplete("curl: (28) timed out", AppLanguage::english)); }));
  EXPECT_EQ(c.phase(), WarpPhase::reconnecting);

  // A healthy check ends the reconnecting phase by itself, and the exit
  // probe that follows shows the exit.
  size_t heals = std::count(log.texts.begin(), log.texts.end(), "Tunnel unhealthy — self-healing…");
  h.setDirect(warpProbe());
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && en(c.detail()) == kConnectedText; }));
  auto recovered = std::find(log.texts.begin(), log.texts.end(), "Tunnel recovered");
  ASSERT_NE(recovered, log.texts.end()) << ::testing::PrintToString(log.texts);
  EXPECT_NE(std::find(recovered, log.texts.end(), kConnectedText), log.texts.end());
  EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), "Tunnel unhealthy — self-healing…"), heals)
      << "no second heal";
}

TEST(HealthMonitor, SilentDaemonLeavesTheDecisionToTheTracePage) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  ASSERT_TRUE(spinUntil([&] { return en(c.tunIface()) == "utun7"; }));
  QStringList excludes = c.daemonExcludes();
  h.edit([](DaemonScript& s) { s.answers = false; });
  int before = h.directProbes;
  ASSERT_TRUE(spinUntil([&] { return h.directProbes >= before + 3; }));
  EXPECT_EQ(c.phase(), WarpPhase::connected);
  EXPECT_EQ(c.consecutiveHealthFails(), 0);
  // The status poll keeps what it had while the daemon does not answer.
  EXPECT_EQ(en(c.tunIface()), "utun7");
  EXPECT_EQ(c.daemonExcludes(), excludes);

  // A failed check, then a healthy one: the count resets and the exit is
  // probed again, the phase stays.
  DetailLog log(c);
  h.setDirect(TraceProbe::failure("no route"));
  ASSERT_TRUE(spinUntil([&] { return c.consecutiveHealthFails() == 1; }));
  h.setDirect(warpProbe("on", "203.0.113.99"));
  ASSERT_TRUE(spinUntil([&] { return en(c.exitIp()) == "203.0.113.99"; }));
  EXPECT_EQ(c.consecutiveHealthFails(), 0);
  EXPECT_EQ(c.phase(), WarpPhase::connected);
  EXPECT_TRUE(log.saw("Exit probe failed — retrying (1/2)"));
  EXPECT_FALSE(log.saw("Tunnel unhealthy — self-healing…"));
}

TEST(HealthMonitor, StatusPollPublishesOnlyChangedFields) {
  ControllerHarness h;
  WarpController& c = h.make();
  h.edit([](DaemonScript& s) { s.excludes = {"10.1.0.0/16"}; });
  int ifaceSignals = 0, excludeSignals = 0;
  QObject::connect(&c, &WarpController::tunIfaceChanged, [&] { ++ifaceSignals; });
  QObject::connect(&c, &WarpController::daemonExcludesChanged, [&] { ++excludeSignals; });
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  ASSERT_TRUE(spinUntil([&] { return en(c.tunIface()) == "utun7"; }));
  size_t polls = h.daemon.count("status");
  ASSERT_TRUE(spinUntil([&] { return h.daemon.count("status") >= polls + 3; }));
  // The refresh after the connect published both once; the polls since
  // found nothing new.
  EXPECT_EQ(ifaceSignals, 1);
  EXPECT_EQ(excludeSignals, 1);
  EXPECT_EQ(c.daemonExcludes(), QStringList{"10.1.0.0/16"});

  h.edit([](DaemonScript& s) { s.iface = "utun9"; });
  ASSERT_TRUE(spinUntil([&] { return en(c.tunIface()) == "utun9"; }));
  polls = h.daemon.count("status");
  ASSERT_TRUE(spinUntil([&] { return h.daemon.count("status") >= polls + 3; }));
  EXPECT_EQ(ifaceSignals, 2);
  EXPECT_EQ(excludeSignals, 1);

  // Disconnect ends the poll and clears the interface.
  c.disconnect();
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::disconnected; }));
  EXPECT_TRUE(c.tunIface().isEmpty());
  h.daemon.clear();
  spinFor(200ms);
  EXPECT_EQ(h.daemon.count("ping"), 0u);
}

TEST(HealthMonitor, DisconnectDuringAHealDropsItsResults) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
  h.edit([](DaemonScript& s) {
    s.connected = false;
    s.restartDelay = 400ms;
  });
  ASSERT_TRUE(spinUntil([&] { return c.healing(); }));
  c.disconnect();
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::disconnected; }));
  spinFor(700ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(en(c.detail()), "Disconnected");
  EXPECT_FALSE(c.healing());
}

// The toggle comes the moment a heal begins (reconnecting: it disconnects),
// before the heal's restart is under way: nothing of the heal may outlive
// the "Disconnected" it leads to.
TEST(HealthMonitor, ToggleAsAHealBeginsDisconnectsAndLeavesNothingRunning) {
  for (ConnectionMode mode : {ConnectionMode::realTun, ConnectionMode::socks}) {
    SCOPED_TRACE(std::string(rawValue(mode)));
    ControllerHarness h;
    h.useRealTrace();
    WarpController& c = h.make();
    ASSERT_TRUE(h.connectIn(mode)) << en(c.detail());
    bool toggled = false;
    QObject::connect(&c, &WarpController::detailChanged, &c, [&] {
      if (toggled || en(c.detail()) != "Tunnel unhealthy — self-healing…") return;
      toggled = true;
      ASSERT_EQ(c.phase(), WarpPhase::reconnecting);
      c.toggle();
    });
    if (mode == ConnectionMode::realTun) h.edit([](DaemonScript& s) { s.connected = false; });
    else h.killEngine();
    ASSERT_TRUE(spinUntil([&] { return toggled && c.phase() == WarpPhase::disconnected; }, 15s));
    EXPECT_EQ(en(c.detail()), "Disconnected");
    spinFor(1500ms);  // what the heal would still do lands by now
    EXPECT_EQ(c.phase(), WarpPhase::disconnected);
    EXPECT_EQ(en(c.detail()), "Disconnected");
    EXPECT_FALSE(c.healing());
    if (mode == ConnectionMode::realTun) {
      auto cmds = h.daemon.commands();
      auto lastStop = std::find(cmds.rbegin(), cmds.rend(), "stop");
      ASSERT_NE(lastStop, cmds.rend());
      EXPECT_EQ(std::find(cmds.rbegin(), lastStop, "restart"), lastStop) << "restart after the disconnect's stop";
      EXPECT_FALSE(h.script().connected);
    } else {
      EXPECT_FALSE(c.engine().isRunning());
      EXPECT_TRUE(listenerPids(h.sandbox.port()).empty()) << "an engine runs behind \"Disconnected\"";
    }
  }
}

// A check during a live exit switch (reconnecting) is not skipped: a healthy
// one ends the reconnecting phase before the switch does, a failed one counts
// towards a heal.
TEST(HealthMonitor, ACheckInsideAnExitSwitchIsNotSkipped) {
  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "healthy" : "unhealthy");
    ControllerHarness h;
    WarpController& c = h.make([](WarpController::Dependencies& d) { d.timing.exitSwitchSettle = 10s; });
    ASSERT_TRUE(h.connectIn(ConnectionMode::realTun)) << en(c.detail());
    DetailLog log(c);
    if (!healthy) h.setDirect(TraceProbe::failure("no route"));
    c.setNat64Gateway(NAT64Gateway::usFremont);
    ASSERT_EQ(c.phase(), WarpPhase::reconnecting);
    if (healthy) {
      ASSERT_TRUE(spinUntil([&] { return log.saw("Tunnel recovered"); }, 8s));
      // Connected by the check; the switch, still settling, has not ended.
      EXPECT_EQ(c.phase(), WarpPhase::connected);
      EXPECT_EQ(log.phases, (std::vector<WarpPhase>{WarpPhase::reconnecting, WarpPhase::connected}));
    } else {
      ASSERT_TRUE(spinUntil([&] { return c.consecutiveHealthFails() >= 1; }, 8s));
      EXPECT_EQ(c.phase(), WarpPhase::reconnecting);
      EXPECT_TRUE(spinUntil([&] { return log.saw("Tunnel unhealthy — self-healing…"); }, 8s));
    }
  }
}

TEST(HealthMonitor, DeadEngineIsRestartedWithTheCurrentTransport) {
  ControllerHarness h;
  h.useRealTrace();
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::socks)) << en(c.detail());
  EXPECT_EQ(en(c.exitLoc()), "DE");
  size_t launches = h.sandbox.invocations().size();
  c.setHttp2(true);
  DetailLog log(c);
  h.killEngine();
  ASSERT_TRUE(spinUntil([&] { return log.saw("Tunnel unhealthy — self-healing…"); }, 10s));
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && c.engine().isRunning(); }, 15s))
      << ::testing::PrintToString(log.texts);
  EXPECT_EQ(en(c.detail()), "Connected · DE/FRA · WARP on");
  auto runs = h.sandbox.invocations();
  ASSERT_GT(runs.size(), launches);
  EXPECT_NE(runs.back().find("--http2"), std::string::npos) << runs.back();
  c.disconnect();
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::disconnected; }, 10s));
}

}  // namespace
}  // namespace ostrel::app::testing
