// A stand-in for WarpController with the same QML surface: every published
// field as a writable property with a change signal, every action recorded by
// name in `calls` (with its argument, if any). The views' wiring tests drive it
// and the real controller must keep these names and types.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace ostrel::ui::test {

// Exposes the controller surface to QML as MEMBER properties, so a write through setProperty or
// QML emits the paired signal only when the value actually changes. Assigning a field directly
// from C++ emits nothing, so tests that need bindings to update must go through setProperty.
// Actions do nothing but append to calls.
class FakeWarpController : public QObject {
  Q_OBJECT
  // WarpPhase in declared order: disconnected 0, preparing, startingEngine, connected, reconnecting, stopping, error 6
  Q_PROPERTY(int phase MEMBER phase NOTIFY phaseChanged)
  // true exactly for connected and reconnecting (the fake leaves it to the test)
  Q_PROPERTY(bool isConnected MEMBER isConnected NOTIFY isConnectedChanged)
  Q_PROPERTY(bool connecting MEMBER connecting NOTIFY connectingChanged)
  Q_PROPERTY(QString detail MEMBER detail NOTIFY detailChanged)
  // ConnectionMode: socks 0, globalTun 1, realTun 2
  Q_PROPERTY(int connectionMode MEMBER connectionMode NOTIFY connectionModeChanged)
  // SplitTunnelMode: full 0, autoSplit 1
  Q_PROPERTY(int splitTunnelMode MEMBER splitTunnelMode NOTIFY splitTunnelModeChanged)
  Q_PROPERTY(bool http2 MEMBER http2 NOTIFY http2Changed)
  // NAT64Gateway: direct 0, usFremont 1
  Q_PROPERTY(int nat64Gateway MEMBER nat64Gateway NOTIFY nat64GatewayChanged)
  // gateway raw value -> latency in ms (int)
  Q_PROPERTY(QVariantMap exitProbes MEMBER exitProbes NOTIFY exitProbesChanged)
  Q_PROPERTY(bool exitLatencyProbing MEMBER exitLatencyProbing NOTIFY exitLatencyProbingChanged)
  Q_PROPERTY(bool exitProbing MEMBER exitProbing NOTIFY exitProbingChanged)
  Q_PROPERTY(QString exitIp MEMBER exitIp NOTIFY exitIpChanged)
  Q_PROPERTY(QString exitLoc MEMBER exitLoc NOTIFY exitLocChanged)
  Q_PROPERTY(QString exitColo MEMBER exitColo NOTIFY exitColoChanged)
  Q_PROPERTY(QString exitWarp MEMBER exitWarp NOTIFY exitWarpChanged)
  Q_PROPERTY(QString conflictBanner MEMBER conflictBanner NOTIFY conflictBannerChanged)
  Q_PROPERTY(bool conflictBlocking MEMBER conflictBlocking NOTIFY conflictBlockingChanged)
  Q_PROPERTY(QString socksEndpoint MEMBER socksEndpoint NOTIFY socksEndpointChanged)
  Q_PROPERTY(QString httpEndpoint MEMBER httpEndpoint NOTIFY httpEndpointChanged)
  Q_PROPERTY(QString tunIface MEMBER tunIface NOTIFY tunIfaceChanged)
  Q_PROPERTY(QStringList daemonExcludes MEMBER daemonExcludes NOTIFY daemonExcludesChanged)
  Q_PROPERTY(QString dnsWarning MEMBER dnsWarning NOTIFY dnsWarningChanged)
  // DaemonDNSModeOption: off 0, cloudflare, adguard, nextdns, custom 4
  Q_PROPERTY(int dnsModeOption MEMBER dnsModeOption NOTIFY dnsModeOptionChanged)
  Q_PROPERTY(QString dnsProfileDraft MEMBER dnsProfileDraft NOTIFY dnsProfileDraftChanged)
  Q_PROPERTY(QString dnsDeviceDraft MEMBER dnsDeviceDraft NOTIFY dnsDeviceDraftChanged)
  Q_PROPERTY(QString dnsCustomDraft MEMBER dnsCustomDraft NOTIFY dnsCustomDraftChanged)
  Q_PROPERTY(bool chinaDirect MEMBER chinaDirect NOTIFY chinaDirectChanged)
  Q_PROPERTY(QString excludeDraft MEMBER excludeDraft NOTIFY excludeDraftChanged)

 public:
  using QObject::QObject;

  // Defaults match the resting state the views expect on first load: disconnected, no probes and
  // no endpoints.
  int phase = 0;
  bool isConnected = false;
  bool connecting = false;
  // Starts as "Ready" rather than empty.
  QString detail = "Ready";
  int connectionMode = 0;
  int splitTunnelMode = 0;
  bool http2 = false;
  int nat64Gateway = 0;
  QVariantMap exitProbes;
  bool exitLatencyProbing = false;
  bool exitProbing = false;
  // The four exit fields start with the same single-character text, which the controller test
  // checks for exitIp.
  QString exitIp = QString(QChar(0x2014));
  QString exitLoc = QString(QChar(0x2014));
  QString exitColo = QString(QChar(0x2014));
  QString exitWarp = QString(QChar(0x2014));
  QString conflictBanner;
  bool conflictBlocking = false;
  QString socksEndpoint;
  QString httpEndpoint;
  QString tunIface;
  QStringList daemonExcludes;
  QString dnsWarning;
  // Starts at 1, the second DNS option, not at off.
  int dnsModeOption = 1;
  QString dnsProfileDraft;
  QString dnsDeviceDraft;
  QString dnsCustomDraft;
  bool chinaDirect = false;
  QString excludeDraft;
  // A plain field with no Q_PROPERTY, so QML cannot see it. Tests read it directly to learn which
  // actions ran, in what order.
  QStringList calls;

  Q_INVOKABLE void toggle() { calls << QStringLiteral("toggle"); }
  Q_INVOKABLE void refreshVadroPath() { calls << QStringLiteral("refreshVadroPath"); }
  Q_INVOKABLE void refreshConflicts() { calls << QStringLiteral("refreshConflicts"); }
  Q_INVOKABLE void refreshDaemonStatus() { calls << QStringLiteral("refreshDaemonStatus"); }
  Q_INVOKABLE void refreshExitProbes() { calls << QStringLiteral("refreshExitProbes"); }
  Q_INVOKABLE void refreshExit() { calls << QStringLiteral("refreshExit"); }
  Q_INVOKABLE void relocalizeVisibleCopy() { calls << QStringLiteral("relocalizeVisibleCopy"); }
  Q_INVOKABLE void applyDaemonDNSLive() { calls << QStringLiteral("applyDaemonDNSLive"); }
  Q_INVOKABLE void addDaemonExclude() { calls << QStringLiteral("addDaemonExclude"); }
  Q_INVOKABLE void autoSelectFastestGateway() { calls << QStringLiteral("autoSelectFastestGateway"); }
  Q_INVOKABLE void removeDaemonExclude(const QString& entry) { calls << QStringLiteral("removeDaemonExclude ") + entry; }

 signals:
  // Each signal name must match the NOTIFY of its property, or moc rejects the declaration.
  void phaseChanged();
  void isConnectedChanged();
  void connectingChanged();
  void detailChanged();
  void connectionModeChanged();
  void splitTunnelModeChanged();
  void http2Changed();
  void nat64GatewayChanged();
  void exitProbesChanged();
  void exitLatencyProbingChanged();
  void exitProbingChanged();
  void exitIpChanged();
  void exitLocChanged();
  void exitColoChanged();
  void exitWarpChanged();
  void conflictBannerChanged();
  void conflictBlockingChanged();
  void socksEndpointChanged();
  void httpEndpointChanged();
  void tunIfaceChanged();
  void daemonExcludesChanged();
  void dnsWarningChanged();
  void dnsModeOptionChanged();
  void dnsProfileDraftChanged();
  void dnsDeviceDraftChanged();
  void dnsCustomDraftChanged();
  void chinaDirectChanged();
  void excludeDraftChanged();
};

}  // namespace ostrel::ui::test
