// The controller's state: its QML surface, the initializer's values and
// migration, the settings observers and toggle in each phase.
#include <QMetaMethod>
#include <QMetaProperty>

#include <gtest/gtest.h>

#include "app/services/l10n.h"
#include "tests/app/controller/controller_rig.h"
#include "tests/app/ui/fake_warp_controller.h"

namespace ostrel::app::testing {
namespace {

// A one-character string; every exit field must equal it on a fresh controller, before any
// connection has filled them in.
const QString kDash(QChar(0x2014));

// Counts the notifications of one signal.
class SignalCount {
 public:
  // Takes any WarpController signal as a member pointer. The lambda takes no arguments, so Qt
  // drops whatever the signal carries. The connection is tied to the controller, and the lambda
  // keeps `this`, so a SignalCount must not be destroyed while the controller can still emit.
  template <class Signal>
  SignalCount(WarpController& c, Signal signal) {
    QObject::connect(&c, signal, &c, [this] { ++n; });
  }
  int n = 0;
};

// Walks the fake's meta-object from its own offsets, so inherited QObject properties and methods
// are left out. Each property the views see on the fake must exist on the real controller with the
// same type and a notify signal of the same name. Each invokable method must exist with the same
// signature, so QML that works against the fake binds to the real one too.
TEST(WarpControllerSurface, MatchesTheViewsStandIn) {
  ControllerRig rig;
  WarpController& real = rig.make();
  ui::test::FakeWarpController fake;
  const QMetaObject* f = fake.metaObject();
  const QMetaObject* r = real.metaObject();
  for (int i = f->propertyOffset(); i < f->propertyCount(); ++i) {
    QMetaProperty fp = f->property(i);
    int ri = r->indexOfProperty(fp.name());
    ASSERT_GE(ri, 0) << fp.name();
    QMetaProperty rp = r->property(ri);
    EXPECT_EQ(rp.metaType(), fp.metaType()) << fp.name();
    ASSERT_TRUE(rp.hasNotifySignal()) << fp.name();
    EXPECT_EQ(rp.notifySignal().name(), fp.notifySignal().name()) << fp.name();
  }
  for (int i = f->methodOffset(); i < f->methodCount(); ++i) {
    QMetaMethod fm = f->method(i);
    // Only invokable methods are compared here; signals, slots and constructors have other method
    // types.
    if (fm.methodType() != QMetaMethod::Method) continue;
    EXPECT_GE(r->indexOfMethod(fm.methodSignature()), 0) << fm.methodSignature().toStdString();
  }
  // Settable through QML: the settings the views bind two-way.
  for (const char* name : {"connectionMode", "splitTunnelMode", "http2", "nat64Gateway", "dnsModeOption",
                           "dnsProfileDraft", "dnsDeviceDraft", "dnsCustomDraft", "chinaDirect", "excludeDraft"})
    EXPECT_TRUE(r->property(r->indexOfProperty(name)).isWritable()) << name;
}

// With both port keys removed, the controller falls back to 19999 for SOCKS and 19998 for HTTP,
// and the engine is built with the same SOCKS port.
TEST(WarpControllerInit, FreshStoreGivesTheDefaults) {
  ControllerRig rig;
  rig.settings.remove(keys::kSocksPort);
  rig.settings.remove(keys::kHTTPProxyPort);
  WarpController& c = rig.make();
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Ready");
  for (const QString& v : {c.exitIp(), c.exitLoc(), c.exitColo(), c.exitWarp()}) EXPECT_EQ(v, kDash);
  EXPECT_EQ(c.socksEndpoint(), "127.0.0.1:19999");
  EXPECT_EQ(c.httpEndpoint(), "127.0.0.1:19998");
  EXPECT_EQ(c.engine().socksPort(), 19999);
  EXPECT_EQ(c.dnsModeOption(), DaemonDNSModeOption::cloudflare);
  EXPECT_EQ(c.dnsDeviceDraft(), "Ostrel");
  EXPECT_TRUE(c.chinaDirect());
  EXPECT_EQ(c.connectionMode(), ConnectionMode::socks);
  EXPECT_FALSE(c.http2());
  EXPECT_FALSE(c.connecting());
  EXPECT_EQ(c.vadroPath(), standinVadro());
  // Nothing reaches the daemon or starts a monitor.
  EXPECT_TRUE(rig.daemon().commands().empty());
  EXPECT_FALSE(rig.monitor().isMonitoring());
}

// Stored values are read without any sync. A stored SOCKS port of 18088 is replaced by 19999, and
// the replacement is written back. An unknown DNS mode string falls back to cloudflare in the
// controller, while the stored string stays as it was.
TEST(WarpControllerInit, ReadsTheStoredSettings) {
  ControllerRig rig;
  rig.settings.setInteger(keys::kSocksPort, 18088);
  rig.settings.setString(keys::kDaemonDNSMode, "bogus");
  rig.settings.setString(keys::kDaemonDNSProfile, "abc123");
  rig.settings.setString(keys::kDaemonDNSCustom, "tls://dns.example");
  rig.settings.setString(keys::kNAT64Prefix, std::string(fremontNAT64Prefix));
  rig.settings.setString(keys::kConnectionMode, "real_tun");
  rig.settings.setString(keys::kSplitTunnelMode, "auto");
  rig.settings.setBool(keys::kChinaDirect, false);
  WarpController& c = rig.make();
  EXPECT_EQ(c.engine().socksPort(), 19999);
  EXPECT_EQ(c.socksEndpoint(), "127.0.0.1:19999");
  EXPECT_EQ(rig.settings.integer(keys::kSocksPort), 19999);
  EXPECT_EQ(c.dnsModeOption(), DaemonDNSModeOption::cloudflare);
  EXPECT_EQ(rig.settings.string(keys::kDaemonDNSMode), "bogus");
  EXPECT_EQ(c.dnsProfileDraft(), "abc123");
  EXPECT_EQ(c.dnsCustomDraft(), "tls://dns.example");
  EXPECT_EQ(c.nat64Gateway(), NAT64Gateway::usFremont);
  EXPECT_EQ(c.connectionMode(), ConnectionMode::realTun);
  EXPECT_EQ(c.splitTunnelMode(), SplitTunnelMode::autoSplit);
  EXPECT_FALSE(c.chinaDirect());
  EXPECT_EQ(rig.syncs, 0);
}

// Prefs version 6 with HTTP/2 on: the migration clears the stored flag, yet http2() still shows
// true, the value read before it. Setting true again writes the store again, even though the
// property did not change.
TEST(WarpControllerInit, Http2ShowsTheValueReadBeforeTheMigration) {
  ControllerRig rig;
  rig.settings.setInteger(keys::kPrefsVersion, 6);
  rig.settings.setBool(keys::kPreferHTTP2, true);
  WarpController& c = rig.make();
  EXPECT_TRUE(c.http2());
  EXPECT_FALSE(rig.settings.boolean(keys::kPreferHTTP2));
  c.setHttp2(true);
  EXPECT_TRUE(rig.settings.boolean(keys::kPreferHTTP2));
}

TEST(WarpControllerObservers, WriteTheirSettings) {
  ControllerRig rig;
  WarpController& c = rig.make();
  SignalCount modeChanges(c, &WarpController::connectionModeChanged);
  SignalCount splitChanges(c, &WarpController::splitTunnelModeChanged);
  SignalCount http2Changes(c, &WarpController::http2Changed);

  rig.settings.remove(keys::kConnectionMode);
  // The key was removed first, so "socks" appearing in the store proves that setting the unchanged
  // mode still writes. It also notifies; with the next call that makes two.
  c.setConnectionMode(ConnectionMode::socks);  // the current mode again
  EXPECT_EQ(rig.settings.string(keys::kConnectionMode), "socks");
  // QML hands the enum over as an int; 1 is stored as "global_tun".
  c.setProperty("connectionMode", 1);
  EXPECT_EQ(rig.settings.string(keys::kConnectionMode), "global_tun");
  EXPECT_EQ(modeChanges.n, 2);

  rig.settings.remove(keys::kSplitTunnelMode);
  // Unlike the connection mode, an unchanged split mode notifies but leaves the store untouched.
  c.setSplitTunnelMode(SplitTunnelMode::full);  // unchanged: notifies, writes nothing
  EXPECT_FALSE(rig.settings.contains(keys::kSplitTunnelMode));
  c.setSplitTunnelMode(SplitTunnelMode::autoSplit);
  EXPECT_EQ(rig.settings.string(keys::kSplitTunnelMode), "auto");
  EXPECT_EQ(splitChanges.n, 2);

  c.setHttp2(false);
  c.setHttp2(false);
  EXPECT_EQ(http2Changes.n, 2);
  EXPECT_TRUE(rig.settings.contains(keys::kPreferHTTP2));

  // The baseline is taken here so that only the NAT64 and China-direct setters are counted: three
  // calls, one sync each.
  int syncs = rig.syncs;
  c.setNat64Gateway(NAT64Gateway::usFremont);
  EXPECT_EQ(rig.settings.string(keys::kNAT64Prefix), std::string(fremontNAT64Prefix));
  // The int 0 from QML is stored as the prefix "none".
  c.setProperty("nat64Gateway", 0);
  EXPECT_EQ(rig.settings.string(keys::kNAT64Prefix), "none");
  c.setChinaDirect(false);
  EXPECT_FALSE(rig.settings.boolean(keys::kChinaDirect));
  EXPECT_EQ(rig.syncs, syncs + 3);
  // Disconnected: the daemon hears nothing.
  spinFor(100ms);
  // The spin lets any queued work run; while disconnected none of it reaches the daemon.
  EXPECT_TRUE(rig.daemon().commands().empty());

  // Out-of-range values from QML are ignored.
  c.setProperty("connectionMode", 7);
  // 7 is outside the enum, so the mode stays at globalTun from the setProperty(1) above.
  EXPECT_EQ(c.connectionMode(), ConnectionMode::globalTun);
}

// The DNS drafts and the exclude draft change only the controller's properties. The store keeps
// its old mode, no profile key appears and no sync runs. The int 3 maps to nextdns.
TEST(WarpControllerObservers, DnsFieldsHaveNoObserver) {
  ControllerRig rig;
  WarpController& c = rig.make();
  auto storedMode = rig.settings.string(keys::kDaemonDNSMode);
  c.setProperty("dnsModeOption", 3);
  c.setDnsProfileDraft("p1");
  c.setExcludeDraft("10.1.0.0/16");
  EXPECT_EQ(c.dnsModeOption(), DaemonDNSModeOption::nextdns);
  EXPECT_EQ(rig.settings.string(keys::kDaemonDNSMode), storedMode);
  EXPECT_FALSE(rig.settings.contains(keys::kDaemonDNSProfile));
  EXPECT_EQ(rig.syncs, 0);
}

// relocalizeVisibleCopy reads the language from the store, so changing kUILanguage and calling it
// again re-renders the banner from the kept hints. With no report applied, the banner is empty.
TEST(WarpControllerObservers, RelocalizeRendersTheBannerAgain) {
  ControllerRig rig;
  WarpController& c = rig.make();
  c.relocalizeVisibleCopy();
  EXPECT_EQ(c.conflictBanner(), "");
  NetworkConflictDetector::Report report;
  report.officialPresent = true;
  report.hints = {NetworkConflictDetector::Hint::officialWarpInstalled};
  c.applyConflictReport(report);
  ASSERT_EQ(c.lastConflictHints(), std::vector<ConflictHint>{ConflictHint::officialWarpInstalled});
  rig.settings.setString(keys::kUILanguage, "zh");
  c.relocalizeVisibleCopy();
  EXPECT_EQ(c.conflictBanner().toStdString(),
            L10n::conflictBanner({ConflictHint::officialWarpInstalled}, AppLanguage::chinese).value());
}

// rig.scans grows by one for each new attempt, so an unchanged count shows that a toggle or
// connect() started nothing.
TEST(WarpControllerToggle, ActsByPhase) {
  ControllerRig rig;
  WarpController& c = rig.make();

  c.toggle();  // disconnected: connect
  ASSERT_TRUE(c.connecting());
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(c.phase(), WarpPhase::connected) << c.detail().toStdString();

  ASSERT_TRUE(c.engine().isRunning());
  // The error phase is forced while the engine still runs; toggle then disconnects instead of
  // connecting.
  c.setPhase(WarpPhase::error);  // error with the engine running: disconnect
  c.toggle();
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  int scans = rig.scans;
  c.toggle();  // stopping: nothing
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  EXPECT_EQ(rig.scans, scans);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.phase(), WarpPhase::disconnected);
  EXPECT_EQ(c.detail(), "Disconnected");

  // After the stop settled no engine runs, so the same forced error phase now starts a new
  // attempt.
  c.setPhase(WarpPhase::error);  // error without an engine: connect
  c.toggle();
  EXPECT_TRUE(c.connecting());
  EXPECT_EQ(c.phase(), WarpPhase::preparing);
  EXPECT_EQ(c.detail(), "Checking vadro…");
  EXPECT_EQ(rig.scans, scans + 1);
  // connect() is ignored while an attempt is under way; only toggle cancels it.
  c.connect();  // while an attempt runs: nothing
  EXPECT_EQ(rig.scans, scans + 1);
  c.toggle();  // during the attempt: cancel
  EXPECT_EQ(c.phase(), WarpPhase::stopping);
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(c.detail(), "Cancelled");
}

}  // namespace
}  // namespace ostrel::app::testing
