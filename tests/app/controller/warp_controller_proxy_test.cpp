// Connect, cancel and disconnect in the two proxy modes, against the stand-in
// engine, trace_peer pages, the real HTTP relay and the networksetup
// stand-in; the HTTP/2 fallback; failures in the detail line.
#include <gtest/gtest.h>

#include "app/services/l10n.h"
#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

// A port counts as listening when a loopback connect to it succeeds.
bool listening(int port) { return static_cast<bool>(connectLoopback(static_cast<uint16_t>(port))); }

// The local SOCKS mode runs only the engine and the health monitor; the relay, the system proxy,
// the tunnel and the daemon stay untouched on both connect and disconnect.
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
  // None of the three resources that the system proxy and TUN modes use is marked started.
  EXPECT_FALSE(c.relayStarted() || c.proxyApplied() || c.tunStarted());
  EXPECT_FALSE(c.httpRelay().running());
  EXPECT_TRUE(rig.networksetupCalls().empty());
  EXPECT_TRUE(rig.daemon().commands().empty());

  c.toggle();
  // toggle on a connected controller switches to stopping and shows the text at once, before the
  // teardown runs.
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  EXPECT_EQ(c.detail(), "Disconnecting…");
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Disconnected");
  EXPECT_FALSE(c.engine().isRunning());
  // The engine's SOCKS port no longer takes connections once it has stopped.
  EXPECT_FALSE(listening(rig.sandbox().port()));
  EXPECT_FALSE(rig.monitor().isMonitoring());
  // No tunnel was started and no proxy applied: neither is touched.
  EXPECT_EQ(rig.daemon().count("stop"), 0);
  EXPECT_TRUE(rig.networksetupCalls().empty());
}

// With the UI language set to zh, the phase words are Chinese while the exit location and the WARP
// state keep their raw form.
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

// The China-direct switch is only sent to the daemon while connected; a refusal is neither retried
// nor shown in the phase.
TEST(ProxyModeConnect, ChinaDirectReachesTheDaemonOnlyWhileConnected) {
  ControllerRig rig;
  WarpController& c = rig.make();
  // While disconnected the change is only saved; no chinadirect command goes out.
  c.setChinaDirect(false);
  spinFor(100ms);
  EXPECT_EQ(rig.daemon().count("chinadirect"), 0);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  // The next chinadirect answer is a refusal carrying a message.
  rig.daemon().answer("chinadirect", {{"ok", false}, {"msg", "no tunnel"}});
  c.setChinaDirect(true);
  ASSERT_TRUE(spinUntil([&] { return rig.daemon().count("chinadirect") == 1; }));
  // The first chinadirect call carries the single argument "on".
  EXPECT_EQ(rig.daemon().argsOf("chinadirect")[0], nlohmann::json::array({"on"}));
  // The setting is saved even though the daemon refused.
  EXPECT_TRUE(rig.settings.boolean(keys::kChinaDirect));
  EXPECT_EQ(c.phase(), WarpPhase::connected);  // the refusal is ignored
}

// When official WARP reports connected, a connect in any of the three modes is refused at once: it
// stays disconnected, nothing launches and no daemon command is sent.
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
    // A short wait lets any start that had been queued show up.
    spinFor(50ms);
    EXPECT_TRUE(rig.engineStarts().empty()) << mode;
    EXPECT_TRUE(rig.daemon().commands().empty()) << mode;
  }
}

// The system proxy mode starts the HTTP relay on the configured port and points web and secure web
// at it and SOCKS at the engine. It uses the full-mode bypass list with the auto-proxy URL off,
// and the disconnect puts all of it back.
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
  auto on = rig.proxySettings();
  // Both HTTP proxy kinds point at the relay's port on loopback.
  for (const char* kind : {"web", "secureweb"})
    EXPECT_EQ(on[kind], (nlohmann::json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", httpPort}})) << kind;
  EXPECT_EQ(on["socks"], (nlohmann::json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", rig.sandbox().port()}}));
  EXPECT_EQ(on["bypass"], nlohmann::json(fullModeBypassList()));
  EXPECT_FALSE(on["auto_enabled"].get<bool>());
  // The system proxy holds a capture while connected; the disconnect below gives it up.
  ASSERT_TRUE(rig.systemProxy().captured());

  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_FALSE(c.httpRelay().running());
  EXPECT_FALSE(listening(httpPort));
  EXPECT_FALSE(rig.systemProxy().captured());  // put back
  EXPECT_TRUE(rig.systemProxyOff());
  // The bypass list goes back to empty, as it was before the connect.
  EXPECT_EQ(rig.proxySettings()["bypass"], nlohmann::json::array());
  // No tunnel was started in this mode, so the daemon gets no stop.
  EXPECT_EQ(rig.daemon().count("stop"), 0);
}

// The app killed while connected in the system proxy mode: its controller
// goes without any teardown and the system keeps pointing at the relay that
// went with it. The next launch's controller gives the user's own web proxy
// back before any connect, and its connect and disconnect keep it.
TEST(ProxyModeConnect, TheLaunchAfterACrashGivesTheUsersOwnProxyBack) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  // The user's own web proxy is set by running the networksetup binary directly, before any
  // controller exists.
  ASSERT_TRUE(runProcess(std::string(OSTREL_STANDIN_DIR) + "/networksetup",
                         {"-setwebproxy", "Wi-Fi", "10.0.0.5", "3128"})
                  .success());
  // The user's proxy as networksetup reports it: enabled, with its server and port.
  const nlohmann::json own = {{"enabled", true}, {"server", "10.0.0.5"}, {"port", 3128}};
  // The user's proxy on, nothing else.
  auto ownProxyOnly = [&] {
    auto s = rig.proxySettings();
    return s["web"] == own && !s["secureweb"]["enabled"].get<bool>() && !s["socks"]["enabled"].get<bool>() &&
           !s["auto_enabled"].get<bool>();
  };
  {
    // The crashed run gets its own SystemProxy object, so the capture it makes is not the one the
    // next controller holds.
    SystemProxy crashedRunsProxy = rig.otherRunsProxy();
    WarpController::Dependencies d = rig.dependencies();
    d.systemProxy = &crashedRunsProxy;
    auto crashed = std::make_unique<WarpController>(std::move(d));
    crashed->toggle();
    ASSERT_TRUE(spinUntil([&] { return crashed->phase() == WarpPhase::connected; })) << crashed->detail().toStdString();
    windDown(crashed);
  }
  // After the crashed run, the system still points at the loopback relay.
  ASSERT_EQ(rig.proxySettings()["web"]["server"], "127.0.0.1");
  ASSERT_TRUE(rig.proxySettings()["web"]["enabled"].get<bool>());

  WarpController& c = rig.make();
  // The new controller gives the user's proxy back without any connect; the wait allows up to 5 s
  // because the restore runs in the background.
  EXPECT_TRUE(spinUntil(ownProxyOnly, 5s)) << rig.proxySettings();
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  // Connecting still replaces the user's proxy with the relay.
  EXPECT_EQ(rig.proxySettings()["web"]["server"], "127.0.0.1");
  c.toggle();
  ASSERT_TRUE(rig.settle());
  // The disconnect returns to the user's proxy, not to all proxies off.
  EXPECT_TRUE(ownProxyOnly()) << rig.proxySettings();
}

// Auto split sets only the auto-proxy URL at the relay's PAC path, never the explicit proxies, and
// the relay serves a PAC script.
TEST(ProxyModeConnect, AutoSplitPointsTheSystemAtTheRoutingDocument) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  rig.settings.setString(keys::kSplitTunnelMode, "auto");
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  auto on = rig.proxySettings();
  std::string pac = "http://127.0.0.1:" + std::to_string(rig.settings.integer(keys::kHTTPProxyPort)) + "/proxy.pac?v=";
  EXPECT_TRUE(on["auto_enabled"].get<bool>());
  EXPECT_TRUE(on["auto_url"].get<std::string>().starts_with(pac)) << on["auto_url"];
  EXPECT_FALSE(rig.networksetupRan("-setwebproxy"));
  for (const char* kind : {"web", "secureweb", "socks"}) EXPECT_FALSE(on[kind]["enabled"].get<bool>()) << kind;
  EXPECT_NE(c.httpRelay().routingBody().find("FindProxyForURL"), std::string::npos);
}

// A failed web proxy switch does not stop the connect; with proxyApplied false, the disconnect
// runs no networksetup command, not even the reads that a restore makes.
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

// With QUIC blocked, the first start's probe fails and the controller retries once with --http2,
// connects, and saves HTTP/2 as the preferred transport.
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
  // Each recorded start is the engine's argument line; starts_with checks that --http2 leads it.
  EXPECT_FALSE(starts[0].starts_with("--http2"));
  EXPECT_TRUE(starts[1].starts_with("--http2"));
  EXPECT_TRUE(c.http2());
  EXPECT_TRUE(rig.settings.boolean(keys::kPreferHTTP2));
}

// With HTTP/2 already on there is nothing to fall back to, so an exit that reports warp=off is an
// error at once, and the detail lists loc, colo, warp and ip in the UI language.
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
    // system proxy restore, also in the local SOCKS mode; with nothing
    // captured and nothing of ours set, the restore only looks.
    EXPECT_EQ(rig.daemon().count("stop"), 1);
    using Calls = std::vector<std::vector<std::string>>;
    // The restore only reads: it lists the services and gets the four proxy kinds for Wi-Fi, and
    // sets none of them.
    EXPECT_EQ(rig.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                              {"-getwebproxy", "Wi-Fi"},
                                              {"-getsecurewebproxy", "Wi-Fi"},
                                              {"-getautoproxyurl", "Wi-Fi"},
                                              {"-getsocksfirewallproxy", "Wi-Fi"}}));
    EXPECT_FALSE(rig.monitor().isMonitoring());
  }
}

// The engine exits with code 3 on every start: with HTTP/2 off there is one retry with HTTP/2,
// with it on there is none, and either way the saved switch is left as it was.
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
    // The retry text shows exactly when HTTP/2 was off.
    EXPECT_EQ(log.saw("Start failed — retrying with HTTP/2…"), !http2);
    EXPECT_EQ(rig.engineStarts().size(), http2 ? 1u : 2u);
    // The engine's own (Chinese) description: it ended without a word.
    EXPECT_EQ(c.detail().toStdString(), VadroError::exitedEarly("vadro exited early").message());
    // A retry that fails leaves the switch as it was.
    EXPECT_EQ(c.http2(), http2);
  }
}

// After a QUIC probe failure, an HTTP/2 start that fails on its port gets one more HTTP/2 try and
// connects.
TEST(ProxyModeFallback, AFailedQuicProbeThenAnEngineErrorRetriesASecondTime) {
  ControllerRig rig;
  rig.quicBlocked = true;
  WarpController& c = rig.make();
  DetailLog log(c);
  // The first HTTP/2 start finds the port held by another program; the
  // second finds it free again.
  UniqueFd holder;
  // The port is held from the moment the QUIC failure shows until the start failure shows, so only
  // the first HTTP/2 start meets it.
  QObject::connect(&c, &WarpController::detailChanged, &c, [&] {
    if (c.detail() == "QUIC/probe failed — retrying with HTTP/2…")
      holder = listenLoopback(static_cast<uint16_t>(rig.sandbox().port()));
    if (c.detail() == "Start failed — retrying with HTTP/2…") holder.reset();
  });
  c.toggle();
  // A longer limit covers the three start attempts.
  ASSERT_TRUE(rig.settle(30s));
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  const std::string quic = L10n::startingSocks(false, AppLanguage::english);
  const std::string h2 = L10n::startingSocks(true, AppLanguage::english);
  // The exact order of detail texts: the HTTP/2 start text appears twice, and only the last start
  // is probed.
  EXPECT_EQ(log.texts, (std::vector<std::string>{"Checking vadro…", quic, "Probing WARP exit…",
                                                  "QUIC/probe failed — retrying with HTTP/2…", h2,
                                                  "Start failed — retrying with HTTP/2…", h2, "Probing WARP exit…",
                                                  "Connected · NL/AMS · WARP on"}));
  // The HTTP/2 start that met the held port launched nothing.
  auto starts = rig.engineStarts();
  // Only two launches are recorded, so the start that met the held port launched nothing.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1].starts_with("--http2"));
  EXPECT_TRUE(c.http2());
}

// An engine that never reports ready is cancelled after its launch; the cancel sends the daemon
// stop in this mode too and ends in Cancelled.
TEST(ProxyModeCancel, CancelDuringTheStartEndsCancelled) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_MARKER", "");  // never ready
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.engineStarts().size() == 1; }));
  c.toggle();
  // The cancel shows stopping and Cancelling… synchronously, before its teardown runs.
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

// Two toggles in a row, before the event loop has run, cancel before any launch, so the engine is
// never started.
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

// The daemon's stop is delayed so the first teardown is still running when the second cancel
// arrives; each cancel sends its own stop, and the attempt still ends in Cancelled.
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

// The engine start fails and the failure teardown waits 300 ms on the daemon's stop; a cancel in
// that window ends in Cancelled and the error phase never appears.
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
  // The attempt still counts as connecting while its failure teardown runs.
  ASSERT_TRUE(c.connecting());
  c.toggle();
  ASSERT_TRUE(rig.settle());
  spinFor(400ms);
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Cancelled");
  EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), WarpPhase::error), 0);
}

// A cancel queued as the HTTP relay starts arrives around the proxy switch; whichever of the two
// happened, the capture is given back and the relay is stopped.
TEST(ProxyModeCancel, CancelAfterTheProxySwitchRestoresIt) {
  ControllerRig rig;
  rig.settings.setString(keys::kConnectionMode, "global_tun");
  WarpController& c = rig.make();
  bool cancelled = false;
  QObject::connect(&c, &WarpController::detailChanged, &c, [&] {
    // The relay start runs off the main thread; the switch follows it.
    if (!cancelled && c.detail() == "Starting HTTP gateway…") {
      cancelled = true;
      // Queued so the cancel runs after this handler returns, rather than inside the detailChanged
      // emission.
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

// The first attempt's probe is held until it is released or its stop token fires, and it is
// cancelled; the second attempt must connect and stay connected after the held probe returns.
TEST(ProxyModeCancel, ACancelledAttemptLeavesTheNextConnectionAlone) {
  ControllerRig rig;
  // The first attempt's probe hangs until it is stopped or let go.
  std::atomic<int> probes = 0;
  std::atomic<bool> release = false;
  rig.beforeSocksProbe = [&](std::stop_token stop) {
    // The post-increment lets only the first call, which sees 0, block; later probes return at
    // once.
    if (probes++ > 0) return;
    while (!release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
  };
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return probes == 1; }));
  // Fields a refresher filled in meanwhile: the cancel keeps them.
  TraceProbe shown;
  shown.fetched = true;
  shown.ip = "192.0.2.44";
  shown.loc = "SE";
  shown.colo = "ARN";
  shown.warp = "off";
  // Exit fields filled in while the first attempt is still probing.
  c.applyProbe(shown);
  auto fields = [&] { return std::vector<QString>{c.exitIp(), c.exitLoc(), c.exitColo(), c.exitWarp()}; };
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.detail(), "Cancelled");
  // The cancel keeps the exit fields that the refresh filled in.
  EXPECT_EQ(fields(), (std::vector<QString>{"192.0.2.44", "SE", "ARN", "off"}));

  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  release = true;  // a probe of the cancelled attempt still held comes back now
  spinFor(1s);
  EXPECT_EQ(c.phase(), WarpPhase::connected);
  EXPECT_TRUE(c.engine().isRunning());
  EXPECT_TRUE(listening(rig.sandbox().port()));
  // Two launches in all: the one that was cancelled and the one still running.
  EXPECT_EQ(rig.engineStarts().size(), 2u);
  EXPECT_TRUE(rig.monitor().isMonitoring());
  EXPECT_EQ(c.detail(), "Connected · NL/AMS · WARP on");
}

// An engine stop issued from another thread while the start waits for readiness fails the attempt
// with an error, instead of being taken for a user cancel or waiting out the 20 s limit.
TEST(ProxyModeCancel, AnEngineStopFromElsewhereFailsTheAttemptInsteadOfHangingIt) {
  ControllerRig rig;
  rig.engineSwitch("VADRO_STANDIN_MARKER", "");  // never ready
  rig.engineReadinessLimit = 20s;
  rig.settings.setBool(keys::kPreferHTTP2, true);  // no retry: the failure shows at once
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(spinUntil([&] { return rig.engineStarts().size() == 1; }));
  // Joining before the settle means the stop has returned before the controller is waited on.
  std::thread elsewhere([&] { c.engine().stop(); });
  elsewhere.join();
  ASSERT_TRUE(rig.settle(10s)) << "the attempt took the abort for its own cancel";
  EXPECT_EQ(c.phase(), WarpPhase::error);
  EXPECT_EQ(c.detail(), "vadro start cancelled");
  EXPECT_FALSE(c.connecting());
}

// The disconnect leaves the exit IP, location, colo and WARP fields as the last probe set them.
TEST(ProxyModeConnect, DisconnectKeepsTheExitFields) {
  ControllerRig rig;
  WarpController& c = rig.make();
  c.toggle();
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();
  auto fields = [&] { return std::vector<QString>{c.exitIp(), c.exitLoc(), c.exitColo(), c.exitWarp()}; };
  const std::vector<QString> shown{"198.51.100.9", "NL", "AMS", "on"};
  ASSERT_EQ(fields(), shown);
  c.toggle();
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail(), "Disconnected");
  EXPECT_EQ(fields(), shown);
}

// The 200 ms connect limit runs out before the 800 ms readiness limit, so the attempt fails with
// the connect timeout text.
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
