// The daemon handlers (DNS mode, excludes), the status refresh, the gateway
// latencies with the fastest-gateway choice, the exit probe with its detail
// line, and the conflict report, against a scripted daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "app/controller/exit_texts.h"
#include "tests/app/controller/controller_harness.h"

namespace ostrel::app::testing {
namespace {

// Converts a QString to std::string, so EXPECT_EQ compares plain strings and prints them readably
// when a check fails.
std::string en(const QString& s) { return s.toStdString(); }
// The NAT64 prefix as a std::string; the latency maps key it beside "none", and the gateway cases
// show "none" maps to NAT64Gateway::direct and this prefix to NAT64Gateway::usFremont.
const std::string kPrefix(fremontNAT64Prefix);

// The detail line depends on the probe, on whether it went through the connection and on the
// language. Through the connection, only "off" reads as a leak: "ON" and an empty warp field both
// show as connected, with the field printed as it came. Off the connection, any warp value is a
// system exit. A failure hides its reason through the connection and shows it otherwise, and a
// default TraceProbe reads as a network error.
TEST(ExitTexts, DetailLineByProbeAndPath) {
  TraceProbe leak = warpProbe("off");
  TraceProbe upper = warpProbe("ON");
  TraceProbe noWarp = warpProbe("");
  struct Case {
    TraceProbe probe;
    bool through;
    AppLanguage language;
    std::string want;
  } cases[] = {
      {warpProbe(), true, AppLanguage::english, "Connected · US/SJC · WARP on"},
      {upper, true, AppLanguage::english, "Connected · US/SJC · WARP ON"},
      {noWarp, true, AppLanguage::english, "Connected · US/SJC · WARP "},
      {leak, true, AppLanguage::english, "Tunnel anomaly (possible leak) · loc=US colo=SJC warp=off"},
      {leak, true, AppLanguage::chinese, "隧道异常（可能泄漏）· loc=US colo=SJC warp=off"},
      {leak, false, AppLanguage::english, "System exit · US/SJC · WARP off"},
      {warpProbe(), false, AppLanguage::chinese, "系统出口 · US/SJC · WARP on"},
      {TraceProbe::failure("boom"), true, AppLanguage::english,
       "Connected but exit probe failed — tunnel may be unhealthy"},
      {TraceProbe::failure("boom"), false, AppLanguage::english, "Exit probe failed: boom"},
      {TraceProbe{}, false, AppLanguage::english, "Exit probe failed: network error"},
      {TraceProbe{}, false, AppLanguage::chinese, "出口探测失败：网络错误"},
  };
  // Streaming the expected text names the failing case, since the probe itself has no printer
  // here.
  for (const auto& c : cases)
    EXPECT_EQ(ExitTexts::afterProbe(c.probe, c.through, c.language), c.want) << c.want;
}

// The lowest positive latency wins, while -1 and 0 never count. For example {none 0, prefix 30}
// drops the 0 and picks usFremont, and {none 20, prefix 25} picks direct. All unreachable, or an
// empty map, gives nullopt.
TEST(ExitTexts, FastestGatewayIgnoresUnreachableAndZero) {
  struct Case {
    std::map<std::string, int> latencies;
    std::optional<NAT64Gateway> want;
  } cases[] = {
      {{{"none", 40}, {kPrefix, 25}}, NAT64Gateway::usFremont},
      {{{"none", 20}, {kPrefix, 25}}, NAT64Gateway::direct},
      {{{"none", -1}, {kPrefix, -1}}, std::nullopt},
      {{{"none", 0}, {kPrefix, 30}}, NAT64Gateway::usFremont},
      {{{"none", 10}, {kPrefix, 0}}, NAT64Gateway::direct},
      {{}, std::nullopt},
  };
  // fastestGateway is called directly, with no controller, so this checks the choice rule alone.
  for (const auto& c : cases) EXPECT_EQ(ExitTexts::fastestGateway(c.latencies), c.want);
}

// Outside TUN mode, applying DNS is a no-op: no daemon request, no stored mode or profile and no
// configuration sync, even with a draft waiting.
TEST(DaemonHandlers, DNSApplyOutsideTUNModeWritesAndSendsNothing) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::socks);
  c.setDnsModeOption(DaemonDNSModeOption::adguard);
  c.setDnsProfileDraft(" abc ");
  // Read before the apply, so the check after it proves the stored mode was left as it was,
  // whatever its default.
  auto storedMode = h.settings.string(keys::kDaemonDNSMode);
  int syncs = h.syncs;
  c.applyDaemonDNSLive();
  // Gives a worker, if one were started, time to reach the scripted daemon before the
  // empty-request check.
  spinFor(150ms);
  EXPECT_TRUE(h.daemon.requests().empty());
  EXPECT_EQ(h.settings.string(keys::kDaemonDNSMode), storedMode);
  EXPECT_FALSE(h.settings.contains(keys::kDaemonDNSProfile));
  EXPECT_EQ(h.syncs, syncs);
}

// In real TUN mode each mode is sent with only its own argument: nextdns takes the trimmed
// profile, custom the trimmed address, and cloudflare and off take none. A profile of "  " trims
// to empty, so nextdns then goes alone even though a custom address is set.
TEST(DaemonHandlers, DNSApplyInTUNModeStoresTrimmedDraftsAndSendsTheModeWithItsArgument) {
  struct Case {
    DaemonDNSModeOption mode;
    std::string profile, custom;
    std::vector<std::string> wantArgs;
  } cases[] = {
      {DaemonDNSModeOption::nextdns, "  ", "9.9.9.9", {"nextdns"}},
      {DaemonDNSModeOption::nextdns, " abc123\n", "", {"nextdns", "abc123"}},
      {DaemonDNSModeOption::custom, "abc123", "\t1.2.3.4 ", {"custom", "1.2.3.4"}},
      {DaemonDNSModeOption::cloudflare, "abc123", "1.2.3.4", {"cloudflare"}},
      {DaemonDNSModeOption::off, "", "", {"off"}},
  };
  // A new harness per case, so requests, settings and the sync count never carry over from the
  // case before.
  for (const auto& k : cases) {
    ControllerHarness h;
    WarpController& c = h.make();
    c.setConnectionMode(ConnectionMode::realTun);
    c.setDnsModeOption(k.mode);
    c.setDnsProfileDraft(QString::fromStdString(k.profile));
    c.setDnsDeviceDraft(" laptop ");
    c.setDnsCustomDraft(QString::fromStdString(k.custom));
    // Baseline for the sync count: one apply must run exactly one configuration sync.
    int syncs = h.syncs;
    c.applyDaemonDNSLive();
    // The status refresh comes after the dns command, so once it is seen the command has been sent
    // and the settings written.
    ASSERT_TRUE(spinUntil([&] { return h.daemon.count("status") >= 1; }, 5s));
    EXPECT_EQ(h.syncs, syncs + 1);
    EXPECT_EQ(h.settings.string(keys::kDaemonDNSMode), std::string(rawValue(k.mode)));
    EXPECT_EQ(h.settings.string(keys::kDaemonDNSProfile), trim(k.profile));
    EXPECT_EQ(h.settings.string(keys::kDaemonDNSCustom), trim(k.custom));
    EXPECT_EQ(h.settings.string(keys::kDaemonDNSDevice), "laptop");
    // The drafts themselves keep what the user typed.
    EXPECT_EQ(en(c.dnsDeviceDraft()), " laptop ");
    // The daemon also records the ping and the status, so the dns request is searched for rather
    // than taken by position.
    auto dns = h.daemon.requests();
    auto it = std::find_if(dns.begin(), dns.end(), [](const ControlRequest& r) { return r.cmd == "dns"; });
    ASSERT_NE(it, dns.end());
    EXPECT_EQ(it->args, k.wantArgs);
    EXPECT_TRUE(c.dnsWarning().isEmpty());
  }
}

// A refused mode turns the daemon's message into the warning through describe(), the status is
// still refreshed, and the next accepted apply empties the warning again.
TEST(DaemonHandlers, RefusedDNSModeShowsInTheWarningAndStillRefreshesAndASuccessClearsIt) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::realTun);
  // h.edit changes what the scripted daemon answers from then on, between calls on the same
  // controller.
  h.edit([](DaemonScript& s) { s.dnsOk = false; });
  c.applyDaemonDNSLive();
  ASSERT_TRUE(spinUntil([&] { return !c.dnsWarning().isEmpty(); }, 5s));
  EXPECT_EQ(en(c.dnsWarning()), describe(DaemonError::commandFailed("bad dns mode"), AppLanguage::english));
  EXPECT_TRUE(spinUntil([&] { return h.daemon.count("status") >= 1; }, 5s));

  h.edit([](DaemonScript& s) { s.dnsOk = true; });
  c.applyDaemonDNSLive();
  EXPECT_TRUE(spinUntil([&] { return c.dnsWarning().isEmpty(); }, 5s));
}

// A blank draft sends nothing and stays as typed. A real entry is trimmed, sent as one exclude and
// followed by one sync. Removal sends an include and runs no sync.
TEST(DaemonHandlers, ExcludeAddTrimsClearsTheFieldAndRefreshesTheList) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::realTun);

  c.setExcludeDraft("   \n");
  c.addDaemonExclude();
  spinFor(100ms);
  EXPECT_EQ(en(c.excludeDraft()), "   \n");
  EXPECT_TRUE(h.daemon.requests().empty());

  int syncs = h.syncs;
  c.setExcludeDraft("  example.org \n");
  c.addDaemonExclude();
  // Checked before any spin: the field is emptied at the call, not when the daemon answers.
  EXPECT_TRUE(c.excludeDraft().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return c.daemonExcludes() == QStringList{"example.org"}; }, 5s));
  EXPECT_EQ(h.syncs, syncs + 1);
  auto sent = h.daemon.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().cmd, "exclude");
  EXPECT_EQ(sent.front().args, std::vector<std::string>{"example.org"});

  c.removeDaemonExclude("example.org");
  ASSERT_TRUE(spinUntil([&] { return c.daemonExcludes().isEmpty(); }, 5s));
  EXPECT_EQ(h.daemon.count("include"), 1u);
  EXPECT_EQ(h.syncs, syncs + 1) << "removing runs no configuration sync";
}

// A refused exclude or include sets the daemon's message as the warning, skips the status refresh
// and leaves the shown list as the last status gave it.
TEST(DaemonHandlers, RefusedExcludeOrIncludeWarnsAndKeepsTheList) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::realTun);
  // Seeds the list through a status refresh, so a later change to it would have to come from
  // another refresh.
  h.edit([](DaemonScript& s) { s.excludes = {"10.0.0.0/8"}; });
  c.refreshDaemonStatus();
  ASSERT_TRUE(spinUntil([&] { return c.daemonExcludes() == QStringList{"10.0.0.0/8"}; }, 5s));
  h.edit([](DaemonScript& s) { s.excludeOk = false; });
  // Clears the record, so the status count below covers only what follows the refusals.
  h.daemon.clear();
  c.setExcludeDraft("not an address");
  c.addDaemonExclude();
  ASSERT_TRUE(spinUntil([&] { return !c.dnsWarning().isEmpty(); }, 5s));
  EXPECT_EQ(en(c.dnsWarning()), describe(DaemonError::commandFailed("invalid exclude entry"), AppLanguage::english));
  // Emptied by hand, so the next check proves the include sets the warning too.
  c.setDnsWarning(QString());
  c.removeDaemonExclude("10.0.0.0/8");
  ASSERT_TRUE(spinUntil([&] { return !c.dnsWarning().isEmpty(); }, 5s));
  EXPECT_EQ(en(c.dnsWarning()), describe(DaemonError::commandFailed("invalid exclude entry"), AppLanguage::english));
  spinFor(100ms);
  EXPECT_EQ(h.daemon.count("status"), 0u);
  EXPECT_EQ(c.daemonExcludes(), QStringList{"10.0.0.0/8"});
}

// A daemon that cannot read its file says so instead of listing excludes:
// the list shown stays the last one known, while the rest of the status is
// taken as ever.
TEST(DaemonHandlers, AStatusWithoutTheFileKeepsTheExcludesKnown) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::realTun);
  h.edit([](DaemonScript& s) { s.excludes = {"10.0.0.0/8"}; });
  c.refreshDaemonStatus();
  ASSERT_TRUE(spinUntil([&] { return c.daemonExcludes() == QStringList{"10.0.0.0/8"}; }, 5s));
  h.edit([](DaemonScript& s) {
    // With this set, the scripted status carries the error instead of an excludes list.
    s.configUnreadable = "load config: open folder /: too many open files";
    s.iface = "utun9";
  });
  c.refreshDaemonStatus();
  // Waits on the interface, the one field that changes, since the excludes must not change and so
  // give nothing to wait for.
  ASSERT_TRUE(spinUntil([&] { return en(c.tunIface()) == "utun9"; }, 5s));
  EXPECT_EQ(c.daemonExcludes(), QStringList{"10.0.0.0/8"});
  h.edit([](DaemonScript& s) {
    s.configUnreadable.clear();
    s.excludes.clear();
  });
  // Once the file reads again, an empty list is taken as empty, unlike the unreadable case above.
  c.refreshDaemonStatus();
  ASSERT_TRUE(spinUntil([&] { return c.daemonExcludes().isEmpty(); }, 5s));
}

// Global TUN sends no request at all. In real TUN mode a second refresh with the same data emits
// no change signals, and a daemon that ignores the ping stops the refresh after it.
TEST(DaemonHandlers, StatusRefreshOnlyInTUNModeAndOnlyChangedFieldsNotify) {
  ControllerHarness h;
  WarpController& c = h.make();
  c.setConnectionMode(ConnectionMode::globalTun);
  c.refreshDaemonStatus();
  spinFor(100ms);
  EXPECT_TRUE(h.daemon.requests().empty());

  c.setConnectionMode(ConnectionMode::realTun);
  h.edit([](DaemonScript& s) { s.excludes = {"a.example", "b.example"}; });
  // Counts change signals, to show that an unchanged status raises neither signal again.
  int iface = 0, excludes = 0;
  QObject::connect(&c, &WarpController::tunIfaceChanged, [&] { ++iface; });
  QObject::connect(&c, &WarpController::daemonExcludesChanged, [&] { ++excludes; });
  c.refreshDaemonStatus();
  ASSERT_TRUE(spinUntil([&] { return excludes == 1; }, 5s));
  c.refreshDaemonStatus();
  // Waits for the second status to be recorded, then lets its answer reach the main loop before
  // counting.
  ASSERT_TRUE(spinUntil([&] { return h.daemon.count("status") == 2; }, 5s));
  spinFor(100ms);
  EXPECT_EQ(iface, 1);
  EXPECT_EQ(excludes, 1);
  EXPECT_EQ(en(c.tunIface()), "utun7");
  EXPECT_EQ(c.daemonExcludes(), (QStringList{"a.example", "b.example"}));

  // A daemon that does not answer the ping makes the refresh a no-op.
  h.edit([](DaemonScript& s) { s.answers = false; });
  // Clears the record, so the commands list holds only what this refresh sends.
  h.daemon.clear();
  c.refreshDaemonStatus();
  spinFor(100ms);
  EXPECT_EQ(h.daemon.commands(), std::vector<std::string>{"ping"});
  EXPECT_EQ(en(c.tunIface()), "utun7");
}

// The probing flag rises at the call, and a second call while it is up is ignored: one recorded
// latency call. Auto-select then picks the 25 ms prefix, stores it and syncs twice. All -1 leaves
// the choice and the settings alone.
TEST(DaemonHandlers, LatencyProbeFillsTheMapOnceAtATimeAndTheFastestGatewayIsChosen) {
  ControllerHarness h;
  WarpController& c = h.make();
  h.setLatencies({{"none", 40}, {kPrefix, 25}});
  c.refreshExitProbes();
  EXPECT_TRUE(c.exitLatencyProbing());
  c.refreshExitProbes();
  ASSERT_TRUE(spinUntil([&] { return !c.exitLatencyProbing(); }, 5s));
  ASSERT_EQ(h.latencyArgs.size(), 1u);
  EXPECT_EQ(h.latencyArgs[0], std::make_pair(3500, kPrefix));
  EXPECT_EQ(c.exitProbes(), (std::map<std::string, int>{{"none", 40}, {kPrefix, 25}}));
  // The QML map holds the same entries, keyed by QString.
  EXPECT_EQ(c.qmlExitProbes().value(QString::fromStdString(kPrefix)).toInt(), 25);

  int syncs = h.syncs;
  c.autoSelectFastestGateway();
  EXPECT_EQ(c.nat64Gateway(), NAT64Gateway::usFremont);
  EXPECT_EQ(h.settings.string(keys::kNAT64Prefix), kPrefix);
  EXPECT_EQ(h.syncs, syncs + 2);

  // Nobody answered: nothing changes, nothing is written.
  c.setExitProbes({{"none", -1}, {kPrefix, -1}});
  syncs = h.syncs;
  c.autoSelectFastestGateway();
  EXPECT_EQ(c.nat64Gateway(), NAT64Gateway::usFremont);
  EXPECT_EQ(h.syncs, syncs);
  // Disconnected: the choice waits for the next connect.
  EXPECT_TRUE(h.daemon.requests().empty());
}

// Disconnected, the exit probe goes direct, one at a time. A failure writes the detail line but
// keeps the last exit fields, and empty fields show as a dash.
TEST(DaemonHandlers, ExitProbeOutsideAConnectionShowsTheSystemExit) {
  ControllerHarness h;
  WarpController& c = h.make();
  h.setDirect(warpProbe("off", "192.0.2.1"));
  c.refreshExit();
  // Set at the call, before the worker answers.
  EXPECT_TRUE(c.exitProbing());
  c.refreshExit();  // one probe at a time
  ASSERT_TRUE(spinUntil([&] { return !c.exitProbing(); }, 5s));
  // One direct probe proves the second refreshExit was dropped while the first ran.
  EXPECT_EQ(h.directProbes, 1);
  EXPECT_EQ(en(c.detail()), "System exit · US/SJC · WARP off");
  EXPECT_EQ(en(c.exitIp()), "192.0.2.1");
  EXPECT_EQ(en(c.exitWarp()), "off");

  // A failed probe reports in the detail line and keeps the exit fields.
  h.setDirect(TraceProbe::failure("curl: (7) refused"));
  c.refreshExit();
  ASSERT_TRUE(spinUntil([&] { return !c.exitProbing(); }, 5s));
  EXPECT_EQ(en(c.detail()), "Exit probe failed: curl: (7) refused");
  EXPECT_EQ(en(c.exitIp()), "192.0.2.1");

  // Empty fields show as a dash; the address is shown as it came.
  TraceProbe bare = warpProbe("", "192.0.2.2");
  bare.colo.clear();
  h.setDirect(bare);
  c.refreshExit();
  ASSERT_TRUE(spinUntil([&] { return !c.exitProbing(); }, 5s));
  EXPECT_EQ(en(c.exitColo()), "—");
  EXPECT_EQ(en(c.exitWarp()), "—");
  EXPECT_EQ(en(c.exitLoc()), "US");
}

// Connected in SOCKS mode, each probe goes through the SOCKS fetch and its result picks the detail
// line. Once the engine is not running, the probe goes direct and shows the system exit while the
// phase stays connected.
TEST(DaemonHandlers, ExitProbeThroughAProxyConnectionAndWithoutItsEngine) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::socks)) << en(c.detail());
  c.stopHealthMonitor();  // only the probes of this test
  struct Case {
    TraceProbe probe;
    std::string want;
  } cases[] = {
      {warpProbe("ON"), "Connected · US/SJC · WARP ON"},
      {warpProbe("off"), "Tunnel anomaly (possible leak) · loc=US colo=SJC warp=off"},
      {TraceProbe::failure("timeout"), "Connected but exit probe failed — tunnel may be unhealthy"},
  };
  for (const auto& k : cases) {
    h.setSocks(k.probe);
    int before = h.socksProbes;
    c.refreshExit();
    ASSERT_TRUE(spinUntil([&] { return !c.exitProbing(); }, 5s));
    EXPECT_EQ(h.socksProbes, before + 1);
    EXPECT_EQ(en(c.detail()), k.want);
  }
  // The engine is gone: the probe goes direct and shows the system exit
  // although the phase is still connected.
  h.killEngine();
  // Waits until the controller sees the engine stopped, so the next probe takes the direct path.
  ASSERT_TRUE(spinUntil([&] { return !c.engine().isRunning(); }, 5s));
  int socks = h.socksProbes;
  c.refreshExit();
  ASSERT_TRUE(spinUntil([&] { return !c.exitProbing(); }, 5s));
  EXPECT_EQ(h.socksProbes, socks);
  EXPECT_EQ(en(c.detail()), "System exit · US/SJC · WARP on");
  EXPECT_EQ(c.phase(), WarpPhase::connected);
}

// The probe is held in beforeSocksProbe while a disconnect runs; once it is released, its result
// must not reach the detail or the exit fields.
TEST(DaemonHandlers, AnExitProbeThroughTheConnectionIsDroppedByADisconnect) {
  ControllerHarness h;
  WarpController& c = h.make();
  ASSERT_TRUE(h.connectIn(ConnectionMode::socks)) << en(c.detail());
  c.stopHealthMonitor();  // only the probe of this test
  std::atomic<bool> release = false;
  // The loop also ends on a stop request, so the disconnect's stop can end the worker before the
  // release.
  h.beforeSocksProbe = [&](std::stop_token stop) {
    while (!release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
  };
  h.setSocks(warpProbe("on", "203.0.113.50"));
  c.refreshExit();
  ASSERT_TRUE(c.exitProbing());
  c.disconnect();
  ASSERT_TRUE(spinUntil([&] { return c.phase() == WarpPhase::disconnected; }, 10s));
  release = true;
  // Time for a late result to land on the main loop, were it to be applied.
  spinFor(300ms);
  EXPECT_EQ(en(c.detail()), "Disconnected");
  EXPECT_NE(en(c.exitIp()), "203.0.113.50");
  EXPECT_FALSE(c.exitProbing());
}

// The direct fetch waits only on release and ignores its stop token, so its result comes back
// after the connect began and must be dropped. A refresh during the connect starts no probe.
TEST(DaemonHandlers, ExitProbeIsSkippedDuringAConnectAndDroppedWhenOneBegins) {
  ControllerHarness h;
  // A probe that returns after a connect began is dropped.
  std::atomic<bool> release{false};
  WarpController& slow = h.make([&](WarpController::Dependencies& d) {
    auto inner = d.fetchDirect;
    d.fetchDirect = [inner, &release](std::stop_token stop) {
      while (!release) std::this_thread::sleep_for(5ms);
      return inner(stop);
    };
  });
  slow.setConnectionMode(ConnectionMode::socks);
  slow.refreshExit();
  slow.connect();
  ASSERT_TRUE(slow.connecting());
  slow.refreshExit();  // skipped: a connect is under way
  release = true;
  ASSERT_TRUE(spinUntil([&] { return !slow.exitProbing(); }, 5s));
  // One direct probe: the refresh during the connect did not start another.
  EXPECT_EQ(h.directProbes, 1);
  EXPECT_EQ(en(slow.exitIp()), "—");
  ASSERT_TRUE(spinUntil([&] { return slow.phase() == WarpPhase::connected; }, 20s));
  // Ends in the disconnected state, so the harness is torn down with no connection up.
  slow.disconnect();
  ASSERT_TRUE(spinUntil([&] { return slow.phase() == WarpPhase::disconnected; }, 10s));
}

// The official client connected with hints gives both banner and block, and the banner follows a
// language change on relocalize. Hints alone give a banner without a block, and an empty report
// clears it. refreshConflicts scans in the background and applies on the main thread.
TEST(DaemonHandlers, ConflictReportSetsTheBannerAndBlockingAndFollowsTheLanguage) {
  ControllerHarness h;
  WarpController& c = h.make();
  NetworkConflictDetector::Report report;
  report.officialConnected = true;
  report.hints = {NetworkConflictDetector::Hint::disconnectOfficialWarp, NetworkConflictDetector::Hint::tailscaleDNS};
  c.applyConflictReport(report);
  EXPECT_TRUE(c.conflictBlocking());
  std::vector<ConflictHint> hints{ConflictHint::disconnectOfficialWarp, ConflictHint::tailscaleDNS};
  EXPECT_EQ(c.lastConflictHints(), hints);
  EXPECT_EQ(en(c.conflictBanner()), *L10n::conflictBanner(hints, AppLanguage::english));
  // The language comes from settings, so the banner changes only when relocalizeVisibleCopy runs.
  h.settings.setString(keys::kUILanguage, "zh");
  c.relocalizeVisibleCopy();
  EXPECT_EQ(en(c.conflictBanner()), *L10n::conflictBanner(hints, AppLanguage::chinese));

  // Hints without the official client connected: a banner but no block.
  report.officialConnected = false;
  report.hints = {NetworkConflictDetector::Hint::tailscaleRunning};
  c.applyConflictReport(report);
  EXPECT_FALSE(c.conflictBlocking());
  EXPECT_EQ(en(c.conflictBanner()), *L10n::conflictBanner({ConflictHint::tailscaleRunning}, AppLanguage::chinese));
  c.applyConflictReport({});
  EXPECT_TRUE(c.conflictBanner().isEmpty());

  // The background scan lands on the main thread.
  {
    // Taken because the background scan reads h.conflicts from another thread.
    std::lock_guard lock(h.mu);
    h.conflicts.officialPresent = true;
    h.conflicts.hints = {NetworkConflictDetector::Hint::officialWarpInstalled};
  }
  c.refreshConflicts();
  ASSERT_TRUE(spinUntil([&] { return !c.conflictBanner().isEmpty(); }, 5s));
  EXPECT_EQ(c.lastConflictHints(), std::vector<ConflictHint>{ConflictHint::officialWarpInstalled});
}

// A daemon's control socket whose queue of connections is full: a connect
// to it waits until the test takes them, as at a daemon too busy to accept.
class HeldDaemonSocket {
 public:
  // held_ is true only if bind, listen and the filler's connect all succeed. With backlog 0, the
  // filler fills the queue and any later connect waits there.
  explicit HeldDaemonSocket(std::string path) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bool listening = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(listener_.get(), 0) == 0;
    // A backlog of 0 still queues one: this one.
    filler_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    held_ = listening && ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Removes the socket file, so the path can be bound again by the next case.
  ~HeldDaemonSocket() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  bool held() const { return held_; }

  // Takes the filler and up to `held` connections more, within limit, and
  // returns the request lines they carried.
  std::vector<std::string> release(size_t held, std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    QElapsedTimer t;
    t.start();
    // Accepts at most held + 1 connections, the filler among them. release(1, 2s) takes two at
    // most and gives up after two seconds. The 50 ms poll lets the time limit be checked between
    // tries.
    for (size_t taken = 0; taken <= held && t.elapsed() < limit.count();) {
      pollfd p{listener_.get(), POLLIN, 0};
      // An idle poll does not count as a take; only the time limit ends the wait.
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ++taken;
      std::string line;
      char c;
      pollfd q{conn.get(), POLLIN, 0};
      while (::poll(&q, 1, 300) > 0 && ::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
      // Empty lines are dropped, so only real request lines reach the check.
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
  UniqueFd listener_, filler_;
  bool held_ = false;
};

// A DNS mode, an exclude, an include or the China switch whose command is
// still held at the daemon's door when the app quits never reaches the
// daemon afterwards.
TEST(DaemonHandlers, AChangeHeldPastTheQuitNeverReachesTheDaemon) {
  // Each case names the command that must not arrive and the controller change that would send it.
  struct Case {
    const char* cmd;
    std::function<void(WarpController&)> change;
  } cases[] = {
      {"dns",
       [](WarpController& c) {
         c.setConnectionMode(ConnectionMode::realTun);
         c.applyDaemonDNSLive();
       }},
      {"exclude",
       [](WarpController& c) {
         c.setExcludeDraft("10.9.0.0/16");
         c.addDaemonExclude();
       }},
      {"include", [](WarpController& c) { c.removeDaemonExclude("10.9.0.0/16"); }},
      {"chinadirect",
       [](WarpController& c) {
         c.setPhase(WarpPhase::connected);  // it is sent only to a connection
         c.setChinaDirect(false);
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.cmd);
    ControllerHarness h;
    // Bound before the controller is made, so every connect it makes joins the full queue.
    HeldDaemonSocket daemon(h.dir / "held.sock");
    ASSERT_TRUE(daemon.held());
    WarpController& c = h.make([&](WarpController::Dependencies& d) {
      // Points the controller at the held socket instead of the scripted daemon; the cancel wait
      // is set to 200 ms for this test.
      d.daemon.sock = daemon.path();
      d.timing.cancelWait = 200ms;
    });
    t.change(c);
    // Lets the change start its connect, which then waits in the queue.
    spinFor(100ms);
    // Shutdown comes before the release: anything accepted after this point must carry no request
    // line.
    c.shutdown();
    std::vector<std::string> reached = daemon.release(1, 2s);
    EXPECT_TRUE(reached.empty()) << join(reached, "\n");
    // After shutdown, every worker, including those whose connect was held, must end within five
    // seconds.
    EXPECT_TRUE(c.waitForWorkers(5s));
  }
}

}  // namespace
}  // namespace ostrel::app::testing
