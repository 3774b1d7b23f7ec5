// The overview panel's rules: the pill by connection state, the metrics, the
// exit telemetry texts, the labels by language, the copy feedback, and the
// traffic feed over a driven monitor.
#include "app/ui/window/overview_presenter.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/window/traffic_feed.h"
#include "tests/app/ui/window/traffic_fixture.h"

namespace ostrel::window {
namespace {

using kit::AppChrome;
// Phase numbering shared with the other window tests, counting from 0.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };
// The em dash (U+2014) the telemetry uses for an unknown value.
const QString dash(QChar(0x2014));

// The presenter takes the three flags separately; this keeps isConnected true only for connected
// and reconnecting.
void setPhase(OverviewPresenter& p, int phase, bool connecting = false) {
  p.setPhase(phase);
  p.setConnecting(connecting);
  p.setIsConnected(phase == connected || phase == reconnecting);
}

TEST(Overview, PillAndMetricsByState) {
  struct Row {
    const char* name;
    int phase;
    bool connecting;
    QColor dot;
    bool pulsing;
    QVariant badge;
    const char* down;
    const char* time;
  };
  // The idle dot is the secondary system colour at half opacity.
  const QColor idle = kit::withOpacity(kit::SystemColors::secondary(false), 0.5);
  // Idle and error rows show zero speed and 00:00 though a speed and an uptime were set; connected
  // rows show 1536/1024 = 1.5 KB/s and 3725 s = 01:02:05. The total, 2048 bytes as 2.0 KB, is
  // shown in every state.
  const Row rows[] = {
      {"idle", disconnected, false, idle, false, {}, "0", "00:00"},
      {"error", error, false, idle, false, {}, "0", "00:00"},
      {"error while connecting", error, true, AppChrome::amber(), true, "BUSY", "0", "00:00"},
      {"preparing", preparing, false, AppChrome::amber(), true, "BUSY", "0", "00:00"},
      {"stopping", stopping, false, AppChrome::amber(), true, "BUSY", "0", "00:00"},
      {"connected", connected, false, AppChrome::emerald(), true, "LIVE", "1.5", "01:02:05"},
      {"reconnecting", reconnecting, false, AppChrome::emerald(), true, "LIVE", "1.5", "01:02:05"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OverviewPresenter p;
    setPhase(p, r.phase, r.connecting);
    p.setDownSpeed(1536);
    p.setUptimeSeconds(3725);
    p.setTotalRxBytes(2048);
    EXPECT_EQ(p.pillDotColor(), r.dot);
    EXPECT_EQ(p.pillPulsing(), r.pulsing);
    EXPECT_EQ(p.pillBadge(), r.badge);
    EXPECT_EQ(p.downValue(), r.down);
    EXPECT_EQ(p.downUnit(), "KB/s");  // the unit stays while the value reads 0
    EXPECT_EQ(p.timeValue(), r.time);
    EXPECT_EQ(p.totalValue(), "2.0 KB");
  }
}

TEST(Overview, MetricFormatsAtTheEdges) {
  OverviewPresenter p;
  // With nothing set the metrics read 0 B/s and 0 B.
  EXPECT_EQ(p.upValue() + " " + p.upUnit(), "0 B/s");
  EXPECT_EQ(p.totalValue(), "0 B");
  setPhase(p, connected);
  p.setDownSpeed(1023.6);
  // 1023.6 is below 1024, so it stays in bytes and is printed without decimals, giving 1024 B/s
  // rather than 1.0 KB/s.
  EXPECT_EQ(p.downValue() + " " + p.downUnit(), "1024 B/s");
  p.setUptimeSeconds(59);
  // Under an hour the uptime prints as minutes and seconds only: 59 gives 00:59, while 3725 above
  // gives hours too.
  EXPECT_EQ(p.timeValue(), "00:59");
}

TEST(Overview, EndpointInThePill) {
  struct Row {
    int mode;
    const char* tun;
    const char* expected;
  };
  // Connected, the subtitle names the endpoint for the mode; with mode 2 and no interface it falls
  // back to the text "TUN utun".
  for (Row r : {Row{0, "", "SOCKS 127.0.0.1:19999"}, {1, "", "HTTP 127.0.0.1:19998"}, {2, "", "TUN utun"},
                {2, "utun7", "TUN utun7"}}) {
    OverviewPresenter p;
    p.setSocksEndpoint("127.0.0.1:19999");
    p.setHttpEndpoint("127.0.0.1:19998");
    p.setConnectionMode(r.mode);
    p.setTunIface(r.tun);
    // While not connected the subtitle is "Ready" whatever the mode and endpoints.
    EXPECT_EQ(p.pillSubtitle(), "Ready");
    setPhase(p, connected);
    EXPECT_EQ(p.pillSubtitle(), r.expected);
  }
  OverviewPresenter zh;
  zh.setLanguage(1);
  EXPECT_EQ(zh.pillSubtitle(), "就绪");
}

TEST(Overview, Telemetry) {
  struct Row {
    QString ip, loc, colo, warp;
    bool copy;
    QString warpText;
    bool warpGreen;
    QString location;
  };
  // A dash or empty IP hides the copy button; "warp=" prefixes any non-empty WARP value, "on" adds
  // "(Connected)" and the emerald colour, and an empty value leaves a bare dash. The location uses
  // Cloudflare and Anycast wherever the location or colo is a dash.
  const Row rows[] = {
      {dash, dash, dash, dash, false, "warp=" + dash, false, "Cloudflare · Anycast"},
      {"", dash, dash, "", false, dash, false, "Cloudflare · Anycast"},
      {"104.28.1.2", "US", dash, "on", true, "warp=on (Connected)", true, "US · Anycast"},
      {"104.28.1.2", "US", "SJC", "off", true, "warp=off", false, "US · SJC"},
  };
  for (const Row& r : rows) {
    OverviewPresenter p;
    p.setExitIp(r.ip);
    p.setExitLoc(r.loc);
    p.setExitColo(r.colo);
    p.setExitWarp(r.warp);
    EXPECT_EQ(p.showsCopy(), r.copy) << r.ip.toStdString();
    EXPECT_EQ(p.warpText(), r.warpText);
    EXPECT_EQ(p.warpColor() == AppChrome::emerald(), r.warpGreen);
    EXPECT_EQ(p.locationText(), r.location);
  }
  OverviewPresenter p;
  // QUIC by default; setHttp2(true) switches the text to HTTP/2.
  EXPECT_EQ(p.protocolText(), "MASQUE (QUIC)");
  p.setHttp2(true);
  EXPECT_EQ(p.protocolText(), "MASQUE (HTTP/2)");
  // The TUN row follows the mode and the interface, not the connection.
  p.setConnectionMode(2);
  // Mode 2 alone is not enough: the row also needs a non-empty interface.
  EXPECT_FALSE(p.showsTunRow());
  p.setTunIface("utun3");
  EXPECT_TRUE(p.showsTunRow());
  p.setConnectionMode(0);
  EXPECT_FALSE(p.showsTunRow());
}

TEST(Overview, LabelsByLanguage) {
  OverviewPresenter p;
  EXPECT_EQ(p.panelTitle(), "Live Traffic & Diagnostics");
  EXPECT_EQ(p.throughputTitle(), "Live Throughput Waveform (Last 24s)");
  EXPECT_EQ(p.copyCaption(), "Copy");
  p.setLanguage(1);
  // The getters run when the array is built, after setLanguage(1), so each pair holds the zh text.
  const std::pair<QString, const char*> zh[] = {
      {p.panelTitle(), "实时概览与诊断"},     {p.refreshTooltip(), "刷新诊断信息"},
      {p.throughputTitle(), "实时传输速率波形 (最近24秒)"},
      {p.downloadLabel(), "实时下载"},         {p.uploadLabel(), "实时上传"},
      {p.totalLabel(), "累计下行"},            {p.timeLabel(), "已连接时长"},
      {p.telemetryTitle(), "出口链路信息 (cdn-cgi/trace)"},
      {p.copyCaption(), "复制"},               {p.exitIpLabel(), "出口 IPv4"},
      {p.warpLabel(), "WARP 状态"},            {p.locationLabel(), "机房与位置"},
      {p.protocolLabel(), "底层协议"},         {p.tunLabel(), "TUN 虚拟网卡"},
  };
  for (const auto& [actual, expected] : zh) EXPECT_EQ(actual, QString::fromUtf8(expected));
}

// Each copy schedules its own reset; an earlier one is not pushed back.
TEST(Overview, CopyPutsTheAddressOnTheClipboardAndResetsAfterTheDelay) {
  OverviewPresenter p;
  p.setCopyResetDelay(300);
  p.setExitIp("104.28.1.2");
  p.copyExitIp();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "104.28.1.2");
  EXPECT_TRUE(p.copiedIP());
  EXPECT_EQ(p.copyCaption(), "Copied");
  EXPECT_EQ(p.copySymbol(), "checkmark");
  EXPECT_EQ(p.copyColor(), AppChrome::emerald());
  // About 150 ms after the first copy a second copy schedules its own reset near 450 ms, while the
  // first one, due at 300 ms, is still pending.
  QTest::qWait(150);
  p.copyExitIp();
  EXPECT_TRUE(p.copiedIP());
  QTest::qWait(200);  // 350 ms after the first copy
  // The first copy's reset has fired and cleared the state, though the second copy's reset is not
  // yet due.
  EXPECT_FALSE(p.copiedIP());
  EXPECT_EQ(p.copyCaption(), "Copy");
}

TEST(TrafficFeed, FollowsItsMonitor) {
  test::TestTraffic t;
  TrafficFeed feed(t.monitor);
  QSignalSpy changed(&feed, &TrafficFeed::changed);
  // The history holds 24 entries before the monitor has produced any.
  EXPECT_EQ(feed.speedHistory().size(), 24);
  t.monitor.start();
  t.second();
  t.add(5000, 700);
  t.second();
  // The feed emitted changed at least twice over the two ticks.
  EXPECT_GE(changed.count(), 2);
  EXPECT_EQ(feed.downSpeed(), 5000);
  EXPECT_EQ(feed.upSpeed(), 700);
  EXPECT_EQ(feed.totalRxBytes(), 5000);
  // One tick before the bytes and one after give an uptime of 2 seconds and totals equal to the
  // 5000 bytes added.
  EXPECT_EQ(feed.uptimeSeconds(), 2);
  const QVariantMap last = feed.speedHistory().back().toMap();
  EXPECT_EQ(last.value("downBytesPerSec").toDouble(), 5000);
  EXPECT_EQ(last.value("upBytesPerSec").toDouble(), 700);
}

}  // namespace
}  // namespace ostrel::window
