// The TUN mode against a scripted control socket (a real daemon needs root
// and a TUN device): install, DNS, "start" and readiness, the direct probe,
// the direct SOCKS gateway, the HTTP/2 retry, cancel and the limit; and the
// quit clean-up.
#include <gtest/gtest.h>

#include "app/controller/app_controller.h"
#include "app/services/l10n.h"
#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

bool listening(int port) { return static_cast<bool>(connectLoopback(static_cast<uint16_t>(port))); }

class TunMode : public ::testing::Test {
 protected:
  TunMode() {
    rig.settings.setString(keys::kConnectionMode, "real_tun");
    rig.daemon().tunnelComesUp("utun7");
  }
  WarpController& connect() {
    WarpController& c = rig.make();
    log.emplace(c);
    c.toggle();
    EXPECT_TRUE(rig.settle());
    return c;
  }
  ControllerRig rig;
  std::optional<DetailLog> log;
};

TEST_F(TunMode, ConnectsThroughTheDaemonAndDisconnects) {
  WarpController& c = connect();
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_EQ(c.detail(), "Connected · NL/AMS · WARP on");
  EXPECT_TRUE(log->saw("Checking vadro config…"));
  EXPECT_TRUE(log->saw("Starting real TUN (ostreld)…"));
  EXPECT_TRUE(log->saw("Verifying real TUN (no proxy env)…"));
  auto cmds = rig.daemon().commands();
  auto pos = [&](const std::string& cmd) { return std::find(cmds.begin(), cmds.end(), cmd) - cmds.begin(); };
  EXPECT_LT(pos("dns"), pos("start"));
  EXPECT_LT(pos("start"), pos("status"));
  EXPECT_EQ(rig.daemon().argsOf("dns").at(0), nlohmann::json::array({"cloudflare"}));
  EXPECT_EQ(rig.installs, 1);
  EXPECT_GE(rig.syncs, 1);
  EXPECT_TRUE(c.tunStarted());
  EXPECT_TRUE(c.socksCompatStarted());
  EXPECT_EQ(c.socksCompat().listenPort(), rig.sandbox().port());
  EXPECT_FALSE(c.engine().isRunning());  // the daemon carries the tunnel
  EXPECT_TRUE(rig.monitor().isMonitoring());

  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail(), "Disconnected");
  EXPECT_EQ(rig.daemon().count("stop"), 1);
  EXPECT_FALSE(c.socksCompat().running());
  EXPECT_FALSE(c.tunStarted() || c.socksCompatStarted());
}

TEST_F(TunMode, AnUnreachableDaemonIsInstalledFirst) {
  // No reply to "ping" before the install: the ping decides only the text.
  rig.daemon().answer("ping", {{"ok", false}, {"msg", "not yet"}});
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(log->saw("Installing ostreld daemon (admin password once)…"));
}

TEST_F(TunMode, CancelledInstallRetriesOnceWithHttp2) {
  rig.installResults = {DaemonError::installCanceled(), DaemonError::installCanceled()};
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(c.detail().toStdString(), describe(DaemonError::installCanceled(), AppLanguage::english));
  EXPECT_EQ(rig.installs, 2);
  EXPECT_TRUE(log->saw("QUIC/probe failed — retrying with HTTP/2…"));
  EXPECT_TRUE(c.http2());
  EXPECT_TRUE(rig.settings.boolean(keys::kPreferHTTP2));
  // "stop" before the retry and from the failure handler.
  EXPECT_EQ(rig.daemon().count("stop"), 2);
  EXPECT_EQ(rig.daemon().count("start"), 0);
}

TEST_F(TunMode, CancelledInstallWithHttp2OnDoesNotRetry) {
  rig.settings.setBool(keys::kPreferHTTP2, true);
  rig.installResults = {DaemonError::installCanceled()};
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(rig.installs, 1);
  EXPECT_FALSE(log->saw("QUIC/probe failed — retrying with HTTP/2…"));
  EXPECT_EQ(rig.daemon().count("stop"), 1);
}

TEST_F(TunMode, ARetryThatWorksLeavesHttp2On) {
  rig.installResults = {DaemonError::installFailed("script failed")};
  WarpController& c = connect();
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(c.http2());
  EXPECT_TRUE(rig.settings.boolean(keys::kPreferHTTP2));
  EXPECT_EQ(rig.installs, 2);
}

TEST_F(TunMode, RefusedStartAndSlowTunnelFailWithTheirTexts) {
  rig.settings.setBool(keys::kPreferHTTP2, true);
  rig.daemon().answer("start", {{"ok", false}});
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(c.detail().toStdString(), describe(DaemonError::commandFailed("start failed"), AppLanguage::english));
}

TEST_F(TunMode, ATunnelThatDoesNotComeUpFails) {
  rig.daemon().tunnelComesUp("");
  rig.settings.setBool(keys::kPreferHTTP2, true);
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(rig.daemon().count("start"), 1);
  EXPECT_EQ(c.detail().toStdString(),
            describe(DaemonError::notReady("timeout waiting for MASQUE connect"), AppLanguage::english));
  EXPECT_FALSE(c.connecting());
}

TEST_F(TunMode, ARejectedDnsModeStillConnects) {
  rig.daemon().answer("dns", {{"ok", false}, {"msg", "bad upstream"}});
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
}

TEST_F(TunMode, DnsCarriesTheProfileOrTheCustomUpstream) {
  struct Case {
    const char* mode;
    const char* profile;
    const char* custom;
    nlohmann::json args;
  } cases[] = {
      {"nextdns", "abc123", "", {"nextdns", "abc123"}},
      {"nextdns", "", "https://x.example/dns", {"nextdns"}},
      {"custom", "abc123", "https://x.example/dns", {"custom", "https://x.example/dns"}},
      {"adguard", "abc123", "https://x.example/dns", {"adguard"}},
  };
  for (const auto& tc : cases) {
    ControllerRig r;
    r.settings.setString(keys::kConnectionMode, "real_tun");
    r.settings.setString(keys::kDaemonDNSMode, tc.mode);
    r.settings.setString(keys::kDaemonDNSProfile, tc.profile);
    r.settings.setString(keys::kDaemonDNSCustom, tc.custom);
    r.daemon().tunnelComesUp();
    WarpController& c = r.make();
    c.toggle();
    ASSERT_TRUE(r.settle());
    ASSERT_EQ(r.daemon().argsOf("dns").size(), 1u) << tc.mode;
    EXPECT_EQ(r.daemon().argsOf("dns")[0], tc.args) << tc.mode;
  }
}

TEST_F(TunMode, ANonWarpExitStopsTheTunnel) {
  rig.directWarpOff = true;
  WarpController& c = connect();
  EXPECT_EQ(c.phase(), WarpPhase::error);
  std::string detail = c.detail().toStdString();
  EXPECT_EQ(detail, L10n::tunProbeFailed("loc=DE warp=off ip=192.0.2.44", AppLanguage::english));
  // Twice from the start, once from the failure handler.
  EXPECT_EQ(rig.daemon().count("stop"), 3);
  EXPECT_FALSE(c.socksCompat().running());
}

TEST_F(TunMode, ABusySocksPortDoesNotFailTheStart) {
  UniqueFd holder = listenLoopback(static_cast<uint16_t>(rig.sandbox().port()));
  ASSERT_TRUE(holder);
  WarpController& c = connect();
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_FALSE(c.socksCompatStarted());
}

TEST_F(TunMode, TheGatewayTakesTheRewrittenPort) {
  // The engine keeps the port it was made with; the gateway reads the
  // settings again and the retired port is rewritten.
  rig.settings.setInteger(keys::kSocksPort, 18088);
  WarpController& c = connect();
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  if (c.socksCompatStarted()) {
    EXPECT_EQ(c.socksCompat().listenPort(), 19999);
  }
  EXPECT_EQ(rig.settings.integer(keys::kSocksPort), 19999);
}

TEST_F(TunMode, CancelWhileTheDaemonStepsRunSendsStop) {
  rig.daemon().tunnelComesUp("");  // never up
  rig.settings.setBool(keys::kPreferHTTP2, true);
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("start") == 1; }));
  c.toggle();
  EXPECT_EQ(c.detail(), "Cancelling…");
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  // The readiness wait ended with the cancel: nothing comes of it later.
  spinFor(3500ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_EQ(rig.daemon().count("stop"), 1);
}

TEST_F(TunMode, ACancelledAttemptNeitherRetriesNorSwitchesHttp2) {
  rig.daemon().tunnelComesUp("");  // never up
  WarpController& c = rig.make();
  DetailLog log(c);
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("start") == 1; }));
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail(), "Cancelled");
  // Past the readiness limit the steps would have failed and retried.
  spinFor(3500ms);
  EXPECT_FALSE(c.http2());
  EXPECT_FALSE(rig.settings.boolean(keys::kPreferHTTP2));
  EXPECT_FALSE(log.saw("QUIC/probe failed — retrying with HTTP/2…"));
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_EQ(rig.installs, 1);
  EXPECT_EQ(rig.daemon().count("start"), 1);
  EXPECT_EQ(rig.daemon().count("stop"), 1);  // the cancel's own
}

TEST_F(TunMode, ACancelledAttemptLeavesTheNextConnectionAlone) {
  rig.daemon().tunnelComesUp("");  // the first attempt's tunnel does not come up
  rig.daemonReadyLimit = 20s;
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("start") == 1; }));
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.detail(), "Cancelled");

  rig.daemon().tunnelComesUp("utun7");
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  // A wait of the cancelled attempt would see this tunnel, probe and stop it.
  spinFor(1500ms);
  EXPECT_TRUE(rig.daemon().tunnelStarted()) << "the window says connected, the daemon's tunnel is stopped";
  EXPECT_EQ(rig.daemon().count("stop"), 1);  // the cancel's own
  EXPECT_EQ(rig.daemon().count("start"), 2);
  EXPECT_EQ(c.phase(), WarpPhase::connected);
  EXPECT_EQ(c.detail(), "Connected · NL/AMS · WARP on");
  EXPECT_TRUE(rig.monitor().isMonitoring());
  EXPECT_TRUE(c.socksCompat().running());
}

TEST_F(TunMode, TheLimitDuringTheDaemonStepsEndsTheAttemptAtOnce) {
  rig.daemon().tunnelComesUp("");  // never up
  rig.daemonReadyLimit = 30s;
  rig.connectLimit = 1s;
  WarpController& c = rig.make();
  DetailLog log(c);
  c.toggle();
  ASSERT_TRUE(rig.settle(10s)) << "the limit must end the readiness wait";
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(c.detail().toStdString(), L10n::connectTimedOut(1, AppLanguage::english));
  // The limit is no transport failure: no HTTP/2 retry, one "stop" from the
  // failure handler.
  spinFor(300ms);
  EXPECT_FALSE(c.http2());
  EXPECT_FALSE(log.saw("QUIC/probe failed — retrying with HTTP/2…"));
  EXPECT_EQ(rig.daemon().count("start"), 1);
  EXPECT_EQ(rig.daemon().count("stop"), 1);
  EXPECT_FALSE(c.connecting());
}

TEST_F(TunMode, ACancelDuringTheGatewayStartLeavesNothingListening) {
  std::atomic<bool> starting = false, release = false;
  rig.gatewayClearPort = [&](int) {
    starting = true;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return starting.load(); }));
  c.toggle();  // the start is past its last check before the bind
  // Let it bind once the cancel's teardown has had its go at the gateway
  // (a teardown that waits for the start gives up waiting first).
  spinUntil([&] { return c.phase() == WarpPhase::disconnected; }, 3s);
  release = true;
  ASSERT_TRUE(rig.settle());
  spinFor(300ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_FALSE(c.socksCompat().running());
  EXPECT_FALSE(c.socksCompatStarted());
  EXPECT_FALSE(listening(rig.sandbox().port()));
}

// A daemon killed during the stop leaves the resolver on its dead DNS proxy
// and its routes behind; the one launchd starts again gives them back before
// it answers. So the card says "Disconnected" only once a daemon has answered
// the stop, and says that ostreld cannot be reached when none does in time.
// Neither the local servers nor a quit wait for it.
TEST(TunDisconnect, ADaemonThatDiesDuringTheStopIsWaitedForWithinABound) {
  enum Then { comesBack, staysAway, quit };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {{"a daemon answers again", comesBack}, {"no daemon answers", staysAway}, {"the app quits", quit}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ControllerRig rig;
    rig.settings.setString(keys::kConnectionMode, "real_tun");
    rig.daemon().tunnelComesUp("utun7");
    rig.daemonReturnLimit = t.then == staysAway ? 700ms : 10s;
    WarpController& c = rig.make();
    DetailLog log(c);
    c.toggle();
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
    ASSERT_TRUE(c.socksCompat().running());

    rig.daemon().silent(true);
    c.toggle();
    // The stop, and the same again for the daemon that follows.
    ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("stop") >= 2; }, 5s)) << c.detail().toStdString();
    if (t.then != staysAway) {
      EXPECT_EQ(c.phase(), WarpPhase::stopping);
      EXPECT_EQ(c.detail(), "Disconnecting…");
      EXPECT_FALSE(c.socksCompat().running());
    }
    if (t.then == quit) {
      QElapsedTimer quitting;
      quitting.start();
      EXPECT_TRUE(c.shutdown());
      EXPECT_LT(quitting.elapsed(), 2000);
      int stops = rig.daemon().count("stop");
      spinFor(300ms);
      EXPECT_EQ(rig.daemon().count("stop"), stops);
      EXPECT_FALSE(log.saw("Disconnected"));
      continue;
    }
    if (t.then == comesBack) rig.daemon().silent(false);
    ASSERT_TRUE(rig.settle());
    if (t.then == comesBack) {
      EXPECT_EQ(c.phase(), WarpPhase::disconnected);
      EXPECT_EQ(c.detail(), "Disconnected");
    } else {
      EXPECT_FALSE(log.saw("Disconnected"));
      EXPECT_EQ(c.phase(), WarpPhase::error);
      EXPECT_EQ(c.detail().toStdString(),
                describe(DaemonError::connectFailed("empty/truncated reply"), AppLanguage::english));
    }
    EXPECT_FALSE(c.tunStarted() || c.socksCompatStarted());
    EXPECT_FALSE(c.socksCompat().running());
  }
}

TEST(QuitCleanup, StopsTheDaemonAndOnlyTheEnginesOnTheSocksPort) {
  ControllerRig rig;
  Child engine = rig.sandbox().startLeftover(false);
  quitCleanup(nullptr, DaemonLink{rig.daemon().path(), {}}, AppPreferences(rig.settings));
  EXPECT_EQ(rig.daemon().commands(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(eventually([&] { return engine.tryWait().has_value(); }));

  // Another program on the port keeps running; a missing daemon is no error.
  UniqueFd other = listenLoopback(static_cast<uint16_t>(rig.sandbox().port()));
  ASSERT_TRUE(other);
  quitCleanup(nullptr, DaemonLink{rig.sandbox().path("none.sock"), {}}, AppPreferences(rig.settings));
  EXPECT_TRUE(connectLoopback(static_cast<uint16_t>(rig.sandbox().port())));
}

// After the quit's own clean-up the connect button may still be pressed
// (the window goes last): it neither stops the daemon nor puts the system
// proxy back a second time, whether it would cancel or disconnect.
TEST(QuitCleanup, AfterTheControllersShutdownAToggleStopsAndRestoresNothing) {
  struct Case {
    const char* name;
    const char* mode;
    bool connected;  // else a start under way
  } cases[] = {{"a start under way", "socks", false}, {"a TUN connection", "real_tun", true}};
  for (const Case& t : cases) {
    ControllerRig rig;
    rig.settings.setString(keys::kConnectionMode, t.mode);
    rig.settings.setBool(keys::kPreferHTTP2, true);  // one try, no retry
    rig.daemon().tunnelComesUp("utun7");
    if (!t.connected) rig.engineSwitch("VADRO_STANDIN_MARKER", "");  // never ready
    // Its own: a shut-down controller never settles, as the rig's would.
    std::unique_ptr<WarpController> own = rig.makeOwn();
    WarpController& c = *own;
    c.toggle();
    ASSERT_TRUE(spinUntil([&] {
      return t.connected ? c.phase() == WarpPhase::connected : rig.engineStarts().size() == 1;
    })) << t.name;
    c.shutdown();
    const int stops = rig.daemon().count("stop");
    const size_t networksetupRuns = rig.networksetupCalls().size();
    const WarpPhase phase = c.phase();
    c.toggle();
    spinFor(500ms);
    EXPECT_EQ(rig.daemon().count("stop"), stops) << t.name;
    EXPECT_EQ(rig.networksetupCalls().size(), networksetupRuns) << t.name;
    EXPECT_EQ(c.phase(), phase) << t.name;
    windDown(own);
  }
}

}  // namespace
}  // namespace ostrel::app::testing
