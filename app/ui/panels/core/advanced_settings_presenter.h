// The rules of the advanced settings panel: its texts in both languages,
// which controls are enabled during a connection change, the theme's
// caption, the proxy hint of the connection mode, the copy feedback and the
// stored DNS mode.
#pragma once

#include <QObject>
#include "app/ui/kit/presenter.h"
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/services/model_enums.h"
#include "app/ui/panels/core/panel_services.h"

namespace ostrel::ui::panels {

// WarpPhase by its declared order, as QML passes it.
bool inTransition(int phase, bool connecting);

// Every property notifies through the one changed signal, so each emission refreshes all of the
// panel's bindings at once.
class AdvancedSettingsPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ostrel::ui::panels::PanelServices* services MEMBER services_ WRITE setServices NOTIFY changed)
  Q_PROPERTY(int language MEMBER language_ WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(QString theme MEMBER theme_ WRITE setTheme NOTIFY changed)
  Q_PROPERTY(int phase MEMBER phase_ WRITE setPhase NOTIFY changed)
  Q_PROPERTY(bool connecting MEMBER connecting_ WRITE setConnecting NOTIFY changed)
  Q_PROPERTY(bool isConnected MEMBER isConnected_ WRITE setIsConnected NOTIFY changed)
  Q_PROPERTY(bool exitProbing MEMBER exitProbing_ WRITE setExitProbing NOTIFY changed)
  Q_PROPERTY(int connectionMode MEMBER connectionMode_ WRITE setConnectionMode NOTIFY changed)
  Q_PROPERTY(int dnsModeOption MEMBER dnsModeOption_ WRITE setDnsModeOption NOTIFY changed)
  Q_PROPERTY(QString dnsProfileDraft MEMBER dnsProfileDraft_ WRITE setDnsProfileDraft NOTIFY changed)
  Q_PROPERTY(QString excludeDraft MEMBER excludeDraft_ WRITE setExcludeDraft NOTIFY changed)
  // How long "Copied" stays, in milliseconds.
  Q_PROPERTY(int copiedDuration MEMBER copiedDuration_ NOTIFY changed)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)

  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString themeTitle READ themeTitle NOTIFY changed)
  Q_PROPERTY(QString themeCaption READ themeCaption NOTIFY changed)
  Q_PROPERTY(QString themeSelection READ themeSelection NOTIFY changed)
  Q_PROPERTY(QStringList themeOptions READ themeOptions CONSTANT)
  Q_PROPERTY(QStringList themeTitles READ themeTitles NOTIFY changed)
  Q_PROPERTY(QString dnsTitle READ dnsTitle NOTIFY changed)
  Q_PROPERTY(QVariantList dnsOptions READ dnsOptions CONSTANT)
  Q_PROPERTY(QStringList dnsTitles READ dnsTitles NOTIFY changed)
  Q_PROPERTY(bool dnsModeEnabled READ dnsModeEnabled NOTIFY changed)
  Q_PROPERTY(bool showNextDNS READ showNextDNS NOTIFY changed)
  Q_PROPERTY(bool showCustomDNS READ showCustomDNS NOTIFY changed)
  Q_PROPERTY(bool nextDNSApplyEnabled READ nextDNSApplyEnabled NOTIFY changed)
  Q_PROPERTY(QString deviceNamePlaceholder READ deviceNamePlaceholder NOTIFY changed)
  Q_PROPERTY(QString applyDNSTitle READ applyDNSTitle NOTIFY changed)
  Q_PROPERTY(QString chinaTitle READ chinaTitle NOTIFY changed)
  Q_PROPERTY(QString chinaCaption READ chinaCaption NOTIFY changed)
  Q_PROPERTY(QString excludesTitle READ excludesTitle NOTIFY changed)
  Q_PROPERTY(QString excludePlaceholder READ excludePlaceholder NOTIFY changed)
  Q_PROPERTY(QString addTitle READ addTitle NOTIFY changed)
  Q_PROPERTY(bool addEnabled READ addEnabled NOTIFY changed)
  Q_PROPERTY(bool http2Enabled READ http2Enabled NOTIFY changed)
  Q_PROPERTY(QString proxyHint READ proxyHint NOTIFY changed)
  Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY changed)
  Q_PROPERTY(QString refreshExitTitle READ refreshExitTitle NOTIFY changed)
  Q_PROPERTY(bool refreshExitEnabled READ refreshExitEnabled NOTIFY changed)

 public:
  explicit AdvancedSettingsPresenter(QObject* parent = nullptr);

  // Also rewires the forwarding of the services' signals and probes the daemon.
  void setServices(PanelServices* services);
  // Setters without side effects go through the base's assign.
  void setLanguage(int v) { assign(language_, v); }
  void setTheme(const QString& v) { assign(theme_, v); }
  void setPhase(int v) { assign(phase_, v); }
  void setConnecting(bool v) { assign(connecting_, v); }
  void setIsConnected(bool v) { assign(isConnected_, v); }
  // While true, Refresh exit stays disabled.
  void setExitProbing(bool v) { assign(exitProbing_, v); }
  void setConnectionMode(int v) { assign(connectionMode_, v); }
  void setDnsModeOption(int v) { assign(dnsModeOption_, v); }
  void setDnsProfileDraft(const QString& v) { assign(dnsProfileDraft_, v); }
  // Besides storing, asks the services to probe the daemon when the new draft is not blank.
  void setExcludeDraft(const QString& v);

  bool copied() const { return copied_; }
  QString title() const;
  QString themeTitle() const;
  QString themeCaption() const;
  QString themeSelection() const;
  // Static and constant: the values stored as the theme, in the same order as themeTitles.
  static QStringList themeOptions();
  QStringList themeTitles() const;
  QString dnsTitle() const;
  // DNS options as ints, the form that dnsModeOption and storeDnsMode take.
  static QVariantList dnsOptions();
  QStringList dnsTitles() const;
  bool dnsModeEnabled() const;
  // Compared as ints, so an option QML sets outside the enum shows neither the NextDNS nor the
  // custom fields.
  bool showNextDNS() const { return dnsModeOption_ == int(app::DaemonDNSModeOption::nextdns); }
  bool showCustomDNS() const { return dnsModeOption_ == int(app::DaemonDNSModeOption::custom); }
  // A whitespace-only profile draft keeps Apply disabled.
  bool nextDNSApplyEnabled() const { return !dnsProfileDraft_.trimmed().isEmpty(); }
  QString deviceNamePlaceholder() const;
  QString applyDNSTitle() const;
  QString chinaTitle() const;
  QString chinaCaption() const;
  QString excludesTitle() const;
  QString excludePlaceholder() const;
  QString addTitle() const;
  // Needs a non-blank draft and a reachable daemon; false without services.
  bool addEnabled() const;
  bool http2Enabled() const;
  // Reads the ports anew each time (and may rewrite a retired SOCKS port).
  QString proxyHint() const;
  QString copyTitle() const;
  QString refreshExitTitle() const;
  bool refreshExitEnabled() const;

  // The hint as a pure function, SOCKS port before HTTP port, usable from C++ without an instance.
  static QString proxyHint(app::ConnectionMode mode, int socksPort, int httpPort);

  // Puts the proxy hint on the clipboard and shows "Copied" for a while.
  Q_INVOKABLE void copy();
  // The user picked a DNS mode: stores its raw value.
  Q_INVOKABLE void storeDnsMode(int option);
  // Refreshes the daemon's reachability when "Add" could use it.
  Q_INVOKABLE void checkDaemon();

 private:
  // Whether a connection change is under way, from phase and connecting.
  bool transition() const { return inTransition(phase_, connecting_); }
  // Picks the English or Chinese text by language_ through the panels' pick.
  QString pick(const char* english, const char* chinese) const;

  // QPointer turns null when the services object is destroyed, so the null checks in the getters
  // and actions cover that case too.
  QPointer<PanelServices> services_;
  int language_ = 0;
  // Starts as system, one of themeOptions.
  QString theme_ = QStringLiteral("system");
  // WarpPhase by its declared order, passed on to inTransition.
  int phase_ = 0;
  bool connecting_ = false;
  bool isConnected_ = false;
  bool exitProbing_ = false;
  // ConnectionMode by its declared order; proxyHint treats values other than the two TUN modes as
  // SOCKS.
  int connectionMode_ = 0;
  // An int in DaemonDNSModeOption order, as dnsOptions gives it.
  int dnsModeOption_ = 1;
  QString dnsProfileDraft_;
  QString excludeDraft_;
  // Read when copy starts its timer, so a change applies from the next copy on; 2000 keeps Copied
  // for two seconds.
  int copiedDuration_ = 2000;
  // True from a copy until its timer fires; copy ignores presses meanwhile.
  bool copied_ = false;
};

}  // namespace ostrel::ui::panels
