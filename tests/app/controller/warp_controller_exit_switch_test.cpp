// The live exit switch (TUN mode through the daemon, proxy modes by an
// engine restart) and the split re-apply of the system proxy mode, with the
// rig's scripted daemon, stand-in engine, relay and networksetup stand-in.
#include <gtest/gtest.h>

#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

// Converts a Qt string to a std::string so gtest can compare detail texts against literals and
// print them on failure.
std::string en(const QString& s) { return s.toStdString(); }
// The prefix that choosing the Fremont gateway must both save in the settings and send to the
// daemon as the nat64 argument.
const std::string kPrefix(fremontNAT64Prefix);

// Each test gets a fresh rig; connectIn brings its controller to connected in the mode under test
// before the exit or split switch is tried.
class ExitSwitch : public ::testing::Test {
 protected:
  // The daemon is scripted to bring the tunnel up as utun7 before the controller is made, so the
  // TUN modes can reach connected too. It uses EXPECT rather than ASSERT because gtest's ASSERT
  // only works in functions returning void.
  WarpController& connectIn(ConnectionMode mode) {
    rig.daemon().tunnelComesUp("utun7");
    WarpController& c = rig.make();
    c.setConnectionMode(mode);
    c.connect();
    EXPECT_TRUE(rig.settle());
    EXPECT_EQ(c.phase(), WarpPhase::connected) << en(c.detail());
    return c;
  }
  ControllerRig rig;
};

// While disconnected, a gateway change is persisted with exactly one settings sync and nothing
// else: no phase change, no nat64 command and no restart.
TEST_F(ExitSwitch, WhileDisconnectedTheGatewayIsOnlySaved) {
  WarpController& c = rig.make();
  int syncs = rig.syncs;
  DetailLog log(c);
  c.setNat64Gateway(NAT64Gateway::usFremont);
  // Gives any queued or background work time to show up before the checks that nothing happened.
  spinFor(150ms);
  EXPECT_EQ(rig.settings.string(keys::kNAT64Prefix), kPrefix);
  EXPECT_EQ(rig.syncs, syncs + 1);
  EXPECT_TRUE(log.phases.empty());
  EXPECT_EQ(rig.daemon().count("nat64"), 0);
  EXPECT_EQ(rig.daemon().count("restart"), 0);
}

TEST_F(ExitSwitch, TunModeSendsThePrefixThenRestartsAndProbesTheNewExit) {
  WarpController& c = connectIn(ConnectionMode::realTun);
  DetailLog log(c);
  c.setNat64Gateway(NAT64Gateway::usFremont);
  EXPECT_EQ(c.phase(), WarpPhase::reconnecting);
  EXPECT_EQ(en(c.detail()), "Switching exit gateway…");
  // Waits for the exit probe to finish as well, because the phase can turn connected before the
  // probe after the switch has ended.
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && !c.exitProbing(); }, 10s));
  auto cmds = rig.daemon().commands();
  auto nat64 = std::find(cmds.begin(), cmds.end(), "nat64");
  ASSERT_NE(nat64, cmds.end());
  // Searching from the nat64 position onward checks the order, not only that both commands were
  // sent.
  EXPECT_NE(std::find(nat64, cmds.end(), "restart"), cmds.end()) << "restart follows nat64";
  // The last nat64 call carries a one-element JSON array holding the prefix.
  EXPECT_EQ(rig.daemon().argsOf("nat64").back(), nlohmann::json::array({kPrefix}));
  // The log starts after the connect, so exactly two phase changes mean the switch went through
  // reconnecting once and nothing else.
  EXPECT_EQ(log.phases, (std::vector<WarpPhase>{WarpPhase::reconnecting, WarpPhase::connected}));
  // The probe after the switch went through the tunnel and the latencies were measured again.
  EXPECT_EQ(en(c.detail()), "Connected · NL/AMS · WARP on");
  EXPECT_FALSE(c.exitLatencyProbing());

  // Switching back to direct sends "none"; waiting for a count of 2 keeps this wait from matching
  // the first switch's nat64.
  c.setNat64Gateway(NAT64Gateway::direct);
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && rig.daemon().count("nat64") == 2; }, 10s));
  EXPECT_EQ(rig.daemon().argsOf("nat64").back(), nlohmann::json::array({"none"}));
  c.disconnect();
  EXPECT_TRUE(rig.settle());
}

TEST_F(ExitSwitch, SocksModeRestartsTheEngineWithTheCurrentTransport) {
  WarpController& c = connectIn(ConnectionMode::socks);
  size_t starts = rig.engineStarts().size();
  ASSERT_FALSE(rig.lastEngineUsedHttp2());
  // HTTP/2 is turned on while connected and nothing restarts for it, so only the switch's engine
  // restart can carry the new transport.
  c.setHttp2(true);
  c.setNat64Gateway(NAT64Gateway::usFremont);
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::connected && !c.exitProbing(); }, 15s));
  EXPECT_GT(rig.engineStarts().size(), starts);
  EXPECT_TRUE(rig.lastEngineUsedHttp2());
  EXPECT_TRUE(c.engine().isRunning());
  EXPECT_EQ(en(c.detail()), "Connected · NL/AMS · WARP on");
  EXPECT_EQ(rig.daemon().count("nat64"), 0);
  c.disconnect();
  EXPECT_TRUE(rig.settle());
}

TEST_F(ExitSwitch, ADisconnectDuringTheSwitchEndsDisconnected) {
  WarpController& c = connectIn(ConnectionMode::socks);
  c.setNat64Gateway(NAT64Gateway::usFremont);
  ASSERT_EQ(c.phase(), WarpPhase::reconnecting);
  c.disconnect();
  ASSERT_TRUE(rig.settle());
  // Leaves time for a late step of the interrupted switch to land before checking that the engine
  // stayed down.
  spinFor(800ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(en(c.detail()), "Disconnected");
  EXPECT_FALSE(c.engine().isRunning()) << "the switch must not bring the engine back";
}

TEST_F(ExitSwitch, SplitChangeInTheSystemProxyModeFollowsInTheRoutingDocumentAndTheSystemProxy) {
  WarpController& c = connectIn(ConnectionMode::globalTun);
  ASSERT_TRUE(c.relayStarted());
  // The full-mode routing document, kept to compare with the document after each split change.
  std::string fullBody = c.httpRelay().routingBody();
  // The connect in full mode set explicit proxies and no auto-proxy URL.
  ASSERT_FALSE(rig.networksetupRan("-setautoproxyurl"));
  DetailLog log(c);
  c.setSplitTunnelMode(SplitTunnelMode::autoSplit);
  EXPECT_EQ(rig.settings.string(keys::kSplitTunnelMode), "auto");
  // Auto split turns on the auto-proxy URL, pointing at the relay's PAC path on the HTTP proxy
  // port with a version query.
  ASSERT_TRUE(spinUntil([&] { return rig.proxySettings()["auto_enabled"] == true; }, 10s));
  std::string pac = "http://127.0.0.1:" + std::to_string(rig.settings.integer(keys::kHTTPProxyPort)) + "/proxy.pac?v=";
  EXPECT_TRUE(rig.proxySettings()["auto_url"].get<std::string>().starts_with(pac));
  // Waited for on its own, since turning the full mode's proxies off can land after the auto-proxy
  // URL is set.
  EXPECT_TRUE(spinUntil([&] { return rig.proxySettings()["web"]["enabled"] == false; }, 5s)) << "full mode's proxies off";
  EXPECT_NE(c.httpRelay().routingBody(), fullBody);
  EXPECT_TRUE(c.proxyApplied());
  // The log was created after the connect, so an empty list means the re-apply made no phase
  // change.
  EXPECT_TRUE(log.phases.empty()) << "the re-apply leaves the phase alone";

  // A failed write still counts as applied, so that a disconnect cleans up.
  rig.networksetupFailsOn("-setwebproxy");
  // Going back to full mode now meets a failing -setwebproxy, yet proxyApplied must stay true.
  c.setSplitTunnelMode(SplitTunnelMode::full);
  spinFor(300ms);
  // The routing document returns to exactly the full-mode body.
  ASSERT_TRUE(spinUntil([&] { return c.httpRelay().routingBody() == fullBody; }, 10s));
  EXPECT_TRUE(c.proxyApplied());
  c.disconnect();
  EXPECT_TRUE(rig.settle());
}

TEST_F(ExitSwitch, ASplitChangeRightBeforeADisconnectLeavesTheSystemProxyPutBack) {
  // The connect's own switch fails, so only the re-apply sets the proxy.
  rig.networksetupFailsOn("-setwebproxy");
  WarpController& c = connectIn(ConnectionMode::globalTun);
  // With -setwebproxy failing during the connect, proxyApplied is false, so only the re-apply
  // below can set it.
  ASSERT_FALSE(c.proxyApplied());
  rig.networksetupWorks();
  c.setSplitTunnelMode(SplitTunnelMode::autoSplit);
  // The disconnect comes right after the split change, while its re-apply may still be writing the
  // system proxy.
  c.disconnect();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(en(c.detail()), "Disconnected");
  spinFor(500ms);  // a re-apply still under way lands by now
  // On failure the dump shows every proxy kind's current setting.
  EXPECT_TRUE(rig.systemProxyOff()) << rig.proxySettings().dump();
  EXPECT_FALSE(c.httpRelay().running());
}

TEST_F(ExitSwitch, SplitChangeOutsideTheSystemProxyModeOnlySavesTheSetting) {
  WarpController& c = connectIn(ConnectionMode::socks);
  auto before = rig.networksetupCalls().size();
  c.setSplitTunnelMode(SplitTunnelMode::autoSplit);
  spinFor(200ms);
  EXPECT_EQ(rig.settings.string(keys::kSplitTunnelMode), "auto");
  // No networksetup call at all: the SOCKS mode has no system proxy to re-apply.
  EXPECT_EQ(rig.networksetupCalls().size(), before);
  EXPECT_FALSE(c.httpRelay().running());
  c.disconnect();
  EXPECT_TRUE(rig.settle());
}

}  // namespace
}  // namespace ostrel::app::testing
