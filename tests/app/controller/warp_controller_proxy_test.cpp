// Connect, cancel and disconnect in the two proxy modes, against the stand-in
// engine, trace_peer pages, the real HTTP relay and the networksetup
// stand-in; the HTTP/2 fallback; failures in the detail line.
#include <gtest/gtest.h>

#include "app/services/l10n.h"
#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

// Every detail text the controller showed, in order.
bool listening(int port) { return static_cast<bool>(connectLoopback(static_cast<uint16_t>(port))); }

TEST(ProxyModeConnect, LocalSocksConnectsAndDisconnects) {
  ControllerRig rig;
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_EQ(c.detail(), "Connected · NL/AMS · WARP on");
  EXPECT_EQ(c.socksEndpoint(), localEndpoint(rig.sandbox().port()));
  EXPECT_EQ(c.httpEndpoint(), localEndpoint(int(rig.settings.integer(keys::kHTTPProxyPort))));
  EXPECT_TRUE(c.engine().isRunning());
  EXPECT_TRUE(rig.monitor().isMonitoring());
  EXPECT_FALSE(c.relayStarted() || c.proxyApplied() || c.tunStarted());
  EXPECT_FALSE(c.httpRelay().running());
  EXPECT_TRUE(rig.networksetupCalls().empty());
  EXPECT_TRUE(rig.daemon().commands().empty());

  c.toggle();
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  EXPECT_EQ(c.detail(), "Disconnecting…");
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Disconnected");
  EXPECT_FALSE(c.engine().isRunning());
  EXPECT_FALSE(listening(rig.sandbox().port()));
  EXPECT_FALSE(rig.monitor().isMonitoring());
  // No tunnel was started and no proxy applied: neither is touched.
  EXPECT_EQ(rig.daemon().count("stop"), 0);
  EXPECT_TRUE(rig.networksetupCalls().empty());
}

TEST(ProxyModeConnect, ChineseTexts) {
  ControllerRig rig;
  rig.settings.setString(keys::kUILanguage, "zh");
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail().toStdString(), "已连接 · NL/AMS · WARP on");
  c.toggle();
  EXPECT_EQ(c.detail().toStdString(), "断开中…");
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail().toStdString(), "已断开");
}

TEST(ProxyModeConnect, ChinaDirectReachesTheDaemonOnlyWhileConnected) {
  ControllerRig rig;
  WarpController& c = rig.make();
  c.setChinaDirect(false);
  spinFor(100ms);
  EXPECT_EQ(rig.daemon().count("chinadirect"), 0);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  rig.daemon().answer("chinadirect", {{"ok", false}, {"msg", "no tunnel"}});
  c.setChinaDirect(true);
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("chinadirect") == 1; }));
  EXPECT_EQ(rig.daemon().argsOf("chinadirect")[0], nlohmann::json::array({"on"}));
  EXPECT_TRUE(rig.settings.boolean(keys::kChinaDirect));
  EXPECT_EQ(c.phase(), WarpPhase::connected);  // the refusal is ignored
}

TEST(ProxyModeConnect, OfficialWarpConnectedBlocksEveryMode) {
  for (const char* mode : {"socks", "global_tun", "real_tun"}) {
    ControllerRig rig;
    rig.settings.setString(keys::kConnectionMode, mode);
    rig.report.officialConnected = true;
    WarpController& c = rig.make();
    c.toggle();
    EXPECT_EQ(c.phase(), WarpPhase::disconnected) << mode;
    EXPECT_EQ(c.detail(), "Disconnect official WARP first") << mode;
    EXPECT_FALSE(c.connecting()) << mode;
    spinFor(50ms);
    EXPECT_TRUE(rig.engineStarts().empty()) << mode;
    EXPECT_TRUE(rig.daemon().commands().empty()) << mode;
  }
}

TEST(ProxyModeConnect, SystemProxyModeStartsTheRelayAndSwitchesTheProxy) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  WarpController& c = rig.make();
  DetailLog log(c);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(log.saw("Starting HTTP gateway…"));
  EXPECT_TRUE(log.saw("Applying system proxy…"));
  int httpPort = int(rig.settings.integer(keys::kHTTPProxyPort));
  EXPECT_TRUE(c.relayStarted() && c.proxyApplied());
  EXPECT_EQ(c.httpRelay().listenPort(), httpPort);
  EXPECT_TRUE(rig.networksetupRan("-setwebproxy"));
  EXPECT_TRUE(rig.networksetupRan("-setproxybypassdomains"));
  ASSERT_TRUE(rig.systemProxy().captured());

  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_FALSE(c.httpRelay().running());
  EXPECT_FALSE(listening(httpPort));
  EXPECT_FALSE(rig.systemProxy().captured());  // put back
  EXPECT_EQ(rig.daemon().count("stop"), 0);
}

TEST(ProxyModeConnect, AutoSplitPointsTheSystemAtTheRoutingDocument) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  rig.settings.setString(keys::kSplitTunnelMode, "auto");
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(rig.networksetupRan("-setautoproxyurl"));
  EXPECT_FALSE(rig.networksetupRan("-setwebproxy"));
  EXPECT_NE(c.httpRelay().routingBody().find("FindProxyForURL"), std::string::npos);
}

TEST(ProxyModeConnect, FailedProxySwitchStillConnectsAndIsNotRestored) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  rig.networksetupFailsOn("-setwebproxy");
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(c.relayStarted());
  EXPECT_FALSE(c.proxyApplied());
  size_t before = rig.networksetupCalls().size();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.networksetupCalls().size(), before);
}

TEST(ProxyModeFallback, BlockedQuicRetriesWithHttp2AndKeepsItOn) {
  ControllerRig rig;
  rig.quicBlocked = true;
  WarpController& c = rig.make();
  DetailLog log(c);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  EXPECT_TRUE(log.saw("QUIC/probe failed — retrying with HTTP/2…"));
  EXPECT_TRUE(log.saw(L10n::startingSocks(true, AppLanguage::english)));
  auto starts = rig.engineStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[0].starts_with("--http2"));
  EXPECT_TRUE(starts[1].starts_with("--http2"));
  EXPECT_TRUE(c.http2());
  EXPECT_TRUE(rig.settings.boolean(keys::kPreferHTTP2));
}

TEST(ProxyModeFallback, ProbeFailureWithHttp2OnFailsAtOnce) {
  struct Case {
    const char* language;
    std::string detail;
  } cases[] = {
      {"en", "Tunnel not via WARP (loc=DE colo=FRA warp=off ip=192.0.2.44)"},
      {"zh", "隧道未走 WARP（loc=DE colo=FRA warp=off ip=192.0.2.44）"},
  };
  for (const auto& tc : cases) {
    ControllerRig rig;
    rig.socksWarpOff = true;
    rig.settings.setBool(keys::kPreferHTTP2, true);
    rig.settings.setString(keys::kUILanguage, tc.language);
    WarpController& c = rig.make();
    c.toggle();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(c.phase(), WarpPhase::error);
    EXPECT_EQ(c.detail().toStdString(), tc.detail);
    EXPECT_EQ(rig.engineStarts().size(), 1u);
    EXPECT_FALSE(c.engine().isRunning());
    EXPECT_FALSE(c.connecting());
    // The failure tears down unconditionally: "stop" to the daemon and the
    // system proxy restore, also in the local SOCKS mode.
    EXPECT_EQ(rig.daemon().count("stop"), 1);
    EXPECT_FALSE(rig.networksetupCalls().empty());
    EXPECT_FALSE(rig.monitor().isMonitoring());
  }
}

TEST(ProxyModeFallback, EngineStartErrorRetriesOnceUnlessHttp2IsOn) {
  for (bool http2 : {false, true}) {
    ControllerRig rig;
    rig.engineSwitch("VADRO_STANDIN_EXIT", "3");
    rig.settings.setBool(keys::kPreferHTTP2, http2);
    WarpController& c = rig.make();
    DetailLog log(c);
    c.toggle();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(c.phase(), WarpPhase::error);
    EXPECT_EQ(log.saw("Start failed — retrying with HTTP/2…"), !http2);
    EXPECT_EQ(rig.engineStarts().size(), http2 ? 1u : 2u);
    // The engine's own (Chinese) description.
    auto kind = VadroErrorKind::exitedEarly;
    EXPECT_NE(c.detail().toStdString().find(VadroError{kind, ""}.description().substr(0, 9)), std::string::npos)
        << c.detail().toStdString();
    // A retry that fails leaves the switch as it was.
    EXPECT_EQ(c.http2(), http2);
  }
}

TEST(ProxyModeCancel, CancelDuringTheStartEndsCancelled) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_MARKER", "");  // never ready
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.engineStarts().size() == 1; }));
  c.toggle();
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  EXPECT_EQ(c.detail(), "Cancelling…");
  ASSERT_TRUE(rig.settle(5s));
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_FALSE(c.connecting());
  EXPECT_FALSE(c.engine().isRunning());
  EXPECT_EQ(rig.daemon().count("stop"), 1);
  // A late result of the cancelled attempt changes nothing.
  spinFor(300ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
}

TEST(ProxyModeCancel, ACancelBeforeTheStartBeginsStartsNothing) {
  ControllerRig rig;
  WarpController& c = rig.make();
  c.toggle();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  spinFor(300ms);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_TRUE(rig.engineStarts().empty());
  EXPECT_FALSE(c.engine().isRunning());
}

TEST(ProxyModeCancel, ASecondCancelRunsASecondTeardown) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_MARKER", "");
  rig.daemon().delay("stop", 200ms);
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.engineStarts().size() == 1; }));
  c.cancelConnect();
  c.cancelConnect();
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("stop") == 2; }));
  spinFor(300ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
}

TEST(ProxyModeCancel, ACancelDuringTheFailureTeardownWins) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_EXIT", "3");
  rig.settings.setBool(keys::kPreferHTTP2, true);
  rig.daemon().delay("stop", 300ms);
  WarpController& c = rig.make();
  DetailLog log(c);
  c.toggle();
  // The failure handler waits for the daemon's answer to "stop".
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("stop") == 1; }));
  ASSERT_TRUE(c.connecting());
  c.toggle();
  ASSERT_TRUE(rig.settle());
  spinFor(400ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), WarpPhase::error), 0);
}

TEST(ProxyModeCancel, CancelAfterTheProxySwitchRestoresIt) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  WarpController& c = rig.make();
  bool cancelled = false;
  QObject::connect(&c, &WarpController::detailChanged, &c, [&] {
    // The relay start runs off the main thread; the switch follows it.
    if (!cancelled && c.detail() == "Starting HTTP gateway…") {
      cancelled = true;
      QMetaObject::invokeMethod(&c, [&c] { c.cancelConnect(); }, Qt::QueuedConnection);
    }
  });
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_FALSE(rig.systemProxy().captured());
  EXPECT_FALSE(c.httpRelay().running());
}

TEST(ProxyModeLimit, ASlowStartTimesOut) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_MARKER", "");
  rig.engineReadinessLimit = 800ms;
  rig.connectLimit = 200ms;
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(c.detail().toStdString(), L10n::connectTimedOut(0, AppLanguage::english));
}

}  // namespace
}  // namespace ostrel::app::testing
