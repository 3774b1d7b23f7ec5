// The rules of the overview panel: the status pill, the four metrics, the
// exit telemetry and the labels by language, and the copy button's feedback
// (the exit address on the clipboard, "Copied" for a fixed delay).
#pragma once

#include <QColor>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/services/model_enums.h"
#include "app/ui/window/connection_presenter.h"

namespace ostrel::window {

// Reads inherited state it does not declare: phase_, connecting_, isConnected_, mode_, dark_,
// language_, and the exit fields exitIp_, exitWarp_, exitLoc_ and exitColo_. It adds the proxy
// endpoints, the traffic counters and the copy feedback. Every property notifies through the
// single changed signal.
class OverviewPresenter : public ConnectionPresenter {
  Q_OBJECT
  QML_ELEMENT
  // Inputs besides the shared ones: the controller's, then the monitor's.
  Q_PROPERTY(bool http2 READ http2 WRITE setHttp2 NOTIFY changed)
  Q_PROPERTY(QString socksEndpoint READ socksEndpoint WRITE setSocksEndpoint NOTIFY changed)
  Q_PROPERTY(QString httpEndpoint READ httpEndpoint WRITE setHttpEndpoint NOTIFY changed)
  Q_PROPERTY(QString tunIface READ tunIface WRITE setTunIface NOTIFY changed)
  Q_PROPERTY(double downSpeed READ downSpeed WRITE setDownSpeed NOTIFY changed)
  Q_PROPERTY(double upSpeed READ upSpeed WRITE setUpSpeed NOTIFY changed)
  Q_PROPERTY(qint64 totalRxBytes READ totalRxBytes WRITE setTotalRxBytes NOTIFY changed)
  Q_PROPERTY(qint64 uptimeSeconds READ uptimeSeconds WRITE setUptimeSeconds NOTIFY changed)
  // How long "Copied" stays, in milliseconds.
  Q_PROPERTY(int copyResetDelay READ copyResetDelay WRITE setCopyResetDelay NOTIFY changed)
  // Derived state.
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QColor pillDotColor READ pillDotColor NOTIFY changed)
  Q_PROPERTY(bool pillPulsing READ pillPulsing NOTIFY changed)
  Q_PROPERTY(QString pillSubtitle READ pillSubtitle NOTIFY changed)
  Q_PROPERTY(QVariant pillBadge READ pillBadge NOTIFY changed)
  Q_PROPERTY(QColor pillBadgeColor READ pillBadgeColor NOTIFY changed)
  Q_PROPERTY(QString downValue READ downValue NOTIFY changed)
  Q_PROPERTY(QString downUnit READ downUnit NOTIFY changed)
  Q_PROPERTY(QString upValue READ upValue NOTIFY changed)
  Q_PROPERTY(QString upUnit READ upUnit NOTIFY changed)
  Q_PROPERTY(QString totalValue READ totalValue NOTIFY changed)
  Q_PROPERTY(QString timeValue READ timeValue NOTIFY changed)
  Q_PROPERTY(bool showsCopy READ showsCopy NOTIFY changed)
  Q_PROPERTY(bool copiedIP READ copiedIP NOTIFY changed)
  Q_PROPERTY(QString copyCaption READ copyCaption NOTIFY changed)
  Q_PROPERTY(QString copySymbol READ copySymbol NOTIFY changed)
  Q_PROPERTY(QColor copyColor READ copyColor NOTIFY changed)
  Q_PROPERTY(QString warpText READ warpText NOTIFY changed)
  Q_PROPERTY(QColor warpColor READ warpColor NOTIFY changed)
  Q_PROPERTY(QString locationText READ locationText NOTIFY changed)
  Q_PROPERTY(QString protocolText READ protocolText NOTIFY changed)
  Q_PROPERTY(bool showsTunRow READ showsTunRow NOTIFY changed)
  // Labels.
  Q_PROPERTY(QString panelTitle READ panelTitle NOTIFY changed)
  Q_PROPERTY(QString refreshTooltip READ refreshTooltip NOTIFY changed)
  Q_PROPERTY(QString throughputTitle READ throughputTitle NOTIFY changed)
  Q_PROPERTY(QString downloadLabel READ downloadLabel NOTIFY changed)
  Q_PROPERTY(QString uploadLabel READ uploadLabel NOTIFY changed)
  Q_PROPERTY(QString totalLabel READ totalLabel NOTIFY changed)
  Q_PROPERTY(QString timeLabel READ timeLabel NOTIFY changed)
  Q_PROPERTY(QString telemetryTitle READ telemetryTitle NOTIFY changed)
  Q_PROPERTY(QString exitIpLabel READ exitIpLabel NOTIFY changed)
  Q_PROPERTY(QString warpLabel READ warpLabel NOTIFY changed)
  Q_PROPERTY(QString locationLabel READ locationLabel NOTIFY changed)
  Q_PROPERTY(QString protocolLabel READ protocolLabel NOTIFY changed)
  Q_PROPERTY(QString tunLabel READ tunLabel NOTIFY changed)

 public:
  using ConnectionPresenter::ConnectionPresenter;

  bool http2() const { return http2_; }
  void setHttp2(bool v) { assign(http2_, v); }
  QString socksEndpoint() const { return socksEndpoint_; }
  // Shown in the pill subtitle for every mode other than globalTun and realTun.
  void setSocksEndpoint(const QString& v) { assign(socksEndpoint_, v); }
  QString httpEndpoint() const { return httpEndpoint_; }
  // Shown only in globalTun mode, as the pill subtitle.
  void setHttpEndpoint(const QString& v) { assign(httpEndpoint_, v); }
  QString tunIface() const { return tunIface_; }
  // Empty is allowed: the pill then falls back to "utun", while showsTunRow hides the TUN row.
  void setTunIface(const QString& v) { assign(tunIface_, v); }
  double downSpeed() const { return downSpeed_; }
  void setDownSpeed(double v) { assign(downSpeed_, v); }
  double upSpeed() const { return upSpeed_; }
  void setUpSpeed(double v) { assign(upSpeed_, v); }
  qint64 totalRxBytes() const { return totalRxBytes_; }
  // Cumulative received bytes, formatted by formatBytes whether or not connected.
  void setTotalRxBytes(qint64 v) { assign(totalRxBytes_, v); }
  qint64 uptimeSeconds() const { return uptimeSeconds_; }
  // Shown through formatUptime only while connected.
  void setUptimeSeconds(qint64 v) { assign(uptimeSeconds_, v); }
  int copyResetDelay() const { return copyResetDelay_; }
  // Read once per copyExitIp call; a change does not affect timers already scheduled.
  void setCopyResetDelay(int v) { assign(copyResetDelay_, v); }

  // Mirrors the inherited isConnected_ flag.
  bool connected() const { return isConnected_; }
  bool busy() const;
  QColor pillDotColor() const;
  // Pulses in both the live and the busy state; idle stays still.
  bool pillPulsing() const { return connected() || busy(); }
  QString pillSubtitle() const;
  QVariant pillBadge() const;
  QColor pillBadgeColor() const;
  // The value half is forced to "0" while disconnected; the unit half always formats the stored
  // speed.
  QString downValue() const { return speedValue(downSpeed_); }
  QString downUnit() const { return speedUnit(downSpeed_); }
  QString upValue() const { return speedValue(upSpeed_); }
  QString upUnit() const { return speedUnit(upSpeed_); }
  QString totalValue() const;
  QString timeValue() const;
  bool showsCopy() const;
  // Turned on by copyExitIp and off again by its timer.
  bool copiedIP() const { return copiedIP_; }
  QString copyCaption() const;
  // Symbol names swap with copiedIP, in step with copyCaption and copyColor.
  QString copySymbol() const { return copiedIP_ ? "checkmark" : "doc.on.doc"; }
  QColor copyColor() const;
  QString warpText() const;
  QColor warpColor() const;
  QString locationText() const;
  // Depends only on the http2 flag, not on connection state or mode.
  QString protocolText() const { return http2_ ? "MASQUE (HTTP/2)" : "MASQUE (QUIC)"; }
  // Unlike pillSubtitle, which falls back to "utun", this row needs both realTun mode and a
  // non-empty interface name.
  bool showsTunRow() const { return mode_ == app::ConnectionMode::realTun && !tunIface_.isEmpty(); }

  QString panelTitle() const;
  QString refreshTooltip() const;
  QString throughputTitle() const;
  QString downloadLabel() const;
  QString uploadLabel() const;
  QString totalLabel() const;
  QString timeLabel() const;
  QString telemetryTitle() const;
  QString exitIpLabel() const;
  QString warpLabel() const;
  QString locationLabel() const;
  QString protocolLabel() const;
  QString tunLabel() const;

  // Puts the exit address on the clipboard and shows "Copied" until the
  // delay has passed; each copy schedules its own reset.
  Q_INVOKABLE void copyExitIp();

 private:
  // speedValue reads the connection flag and so is a member; speedUnit needs only the value and is
  // static.
  QString speedValue(double bytesPerSecond) const;
  static QString speedUnit(double bytesPerSecond);
  // Private, so QML can read copiedIP but only copyExitIp and its timer change it.
  void setCopied(bool v) { assign(copiedIP_, v); }

  // Selects between the two protocolText variants.
  bool http2_ = false;
  QString socksEndpoint_;
  QString httpEndpoint_;
  QString tunIface_;
  // Bytes per second from the monitor; the same value feeds both downValue and downUnit.
  double downSpeed_ = 0;
  double upSpeed_ = 0;
  qint64 totalRxBytes_ = 0;
  qint64 uptimeSeconds_ = 0;
  // 1800 ms, so "Copied" shows for 1.8 s unless QML sets another delay.
  int copyResetDelay_ = 1800;
  // Starts false, so the button first reads Copy.
  bool copiedIP_ = false;
};

}  // namespace ostrel::window
