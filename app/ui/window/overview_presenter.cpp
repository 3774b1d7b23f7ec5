/*
 * Derives the overview panel's status pill, metric values, exit telemetry lines and labels. It
 * works from the inherited connection state plus this class's endpoints and counters. busy() and
 * connected() feed the pill's dot, badge and pulsing, and the speed and time metrics show zeros
 * while disconnected. copyExitIp writes the exit address to the clipboard, turns copiedIP on, and
 * schedules a timer that turns it back off.
 */
#include "app/ui/window/overview_presenter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include "app/services/traffic_monitor.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/window/window_rules.h"

namespace ostrel::window {

using app::NetworkTrafficMonitor;
using kit::AppChrome;
using kit::SystemColors;
using kit::withOpacity;

namespace {
// Taken once at static initialization and compared against the exit fields to tell an unknown
// value from a real one.
const QString kPlaceholder = ConnectionPresenter::placeholder();
}  // namespace


// An error phase is busy only while a connect attempt is still running.
bool OverviewPresenter::busy() const { return !connected() && inTransition(phase_, connecting_); }

// Priority: connected gives green, then busy gives amber, otherwise a half-faded secondary.
QColor OverviewPresenter::pillDotColor() const {
  if (connected()) return AppChrome::emerald();
  if (busy()) return AppChrome::amber();
  return withOpacity(SystemColors::secondary(dark_), 0.5);
}

QString OverviewPresenter::pillSubtitle() const {
  if (!connected()) return pick(language_, "Ready", "就绪");
  switch (mode_) {
    case app::ConnectionMode::globalTun: return "HTTP " + httpEndpoint_;
    case app::ConnectionMode::realTun: return "TUN " + (tunIface_.isEmpty() ? QStringLiteral("utun") : tunIface_);
    default: return "SOCKS " + socksEndpoint_;
  }
}

QVariant OverviewPresenter::pillBadge() const {
  if (connected()) return QStringLiteral("LIVE");
  if (busy()) return QStringLiteral("BUSY");
  // An empty QVariant when idle, which QML reads as undefined.
  return {};
}

QColor OverviewPresenter::pillBadgeColor() const { return connected() ? AppChrome::emerald() : AppChrome::amber(); }

QString OverviewPresenter::speedValue(double bytesPerSecond) const {
  // Only the value is gated. While disconnected it is "0", but speedUnit still formats the stored
  // speed, so the unit follows the last reading.
  if (!connected()) return QStringLiteral("0");
  return QString::fromStdString(NetworkTrafficMonitor::formatSpeed(bytesPerSecond).first);
}

QString OverviewPresenter::speedUnit(double bytesPerSecond) {
  return QString::fromStdString(NetworkTrafficMonitor::formatSpeed(bytesPerSecond).second);
}

QString OverviewPresenter::totalValue() const {
  // Not gated by connection: the stored total shows while disconnected too.
  return QString::fromStdString(NetworkTrafficMonitor::formatBytes(totalRxBytes_));
}

QString OverviewPresenter::timeValue() const {
  if (!connected()) return QStringLiteral("00:00");
  return QString::fromStdString(NetworkTrafficMonitor::formatUptime(uptimeSeconds_));
}

// Hidden for an empty address and for the placeholder used when the exit is unknown.
bool OverviewPresenter::showsCopy() const { return !exitIp_.isEmpty() && exitIp_ != kPlaceholder; }

QString OverviewPresenter::copyCaption() const {
  return copiedIP_ ? pick(language_, "Copied", "已复制") : pick(language_, "Copy", "复制");
}

QColor OverviewPresenter::copyColor() const { return copiedIP_ ? AppChrome::emerald() : AppChrome::accent(); }

QString OverviewPresenter::warpText() const {
  // Example: "on" gives "warp=on (Connected)", "off" gives "warp=off", and empty falls back to the
  // placeholder.
  if (exitWarp_ == QLatin1String("on")) return QStringLiteral("warp=on (Connected)");
  if (exitWarp_.isEmpty()) return kPlaceholder;
  return "warp=" + exitWarp_;
}

QColor OverviewPresenter::warpColor() const {
  return exitWarp_ == QLatin1String("on") ? AppChrome::emerald() : SystemColors::primary(dark_);
}

QString OverviewPresenter::locationText() const {
  // Two placeholders give "Cloudflare · Anycast"; real values pass through unchanged.
  const QString loc = exitLoc_ == kPlaceholder ? QStringLiteral("Cloudflare") : exitLoc_;
  const QString colo = exitColo_ == kPlaceholder ? QStringLiteral("Anycast") : exitColo_;
  return loc + QString::fromUtf8(" · ") + colo;
}

void OverviewPresenter::copyExitIp() {
  // A null clipboard skips the write, but copiedIP still turns on.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(exitIp_);
  }
  setCopied(true);
  // The callback checks the QPointer before touching the object. Each call adds its own timer, so
  // two copies 1 s apart with the default 1800 ms delay end "Copied" 1.8 s after the first copy,
  // only 0.8 s after the second.
  QTimer::singleShot(copyResetDelay_, this, [self = QPointer(this)] {
    if (self) self->setCopied(false);
  });
}

QString OverviewPresenter::panelTitle() const { return pick(language_, "Live Traffic & Diagnostics", "实时概览与诊断"); }
QString OverviewPresenter::refreshTooltip() const { return pick(language_, "Refresh exit diagnostics", "刷新诊断信息"); }
QString OverviewPresenter::throughputTitle() const {
  return pick(language_, "Live Throughput Waveform (Last 24s)", "实时传输速率波形 (最近24秒)");
}
QString OverviewPresenter::downloadLabel() const { return pick(language_, "Download", "实时下载"); }
QString OverviewPresenter::uploadLabel() const { return pick(language_, "Upload", "实时上传"); }
QString OverviewPresenter::totalLabel() const { return pick(language_, "Total Down", "累计下行"); }
QString OverviewPresenter::timeLabel() const { return pick(language_, "Connected Time", "已连接时长"); }
QString OverviewPresenter::telemetryTitle() const {
  return pick(language_, "Exit Diagnostics (cdn-cgi/trace)", "出口链路信息 (cdn-cgi/trace)");
}
QString OverviewPresenter::exitIpLabel() const { return pick(language_, "Exit IPv4", "出口 IPv4"); }
QString OverviewPresenter::warpLabel() const { return pick(language_, "WARP Status", "WARP 状态"); }
QString OverviewPresenter::locationLabel() const { return pick(language_, "Location / Colo", "机房与位置"); }
QString OverviewPresenter::protocolLabel() const { return pick(language_, "Protocol", "底层协议"); }
QString OverviewPresenter::tunLabel() const { return pick(language_, "TUN Interface", "TUN 虚拟网卡"); }

}  // namespace ostrel::window
