// The rules of the main window's root view: the language and theme read from
// the two settings, the effective dark look, the texts of the four navigation
// cards, and the controller's refreshes when the window comes on screen.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/services/model_enums.h"
#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/kit/presenter.h"

namespace ostrel::window {

// Every output getter recomputes from the input fields on each read, and all properties notify
// through the one changed signal. A change to any input therefore makes QML re-read every output.
class MainWindowPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  // Inputs.
  Q_PROPERTY(QString uiLanguage READ uiLanguage WRITE setUiLanguage NOTIFY changed)
  Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY changed)
  // Whether the system's own appearance is dark (followed for "system").
  Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY changed)
  Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY changed)
  Q_PROPERTY(int nat64Gateway READ nat64Gateway WRITE setNat64Gateway NOTIFY changed)
  Q_PROPERTY(QVariantMap exitProbes READ exitProbes WRITE setExitProbes NOTIFY changed)
  Q_PROPERTY(double downSpeed READ downSpeed WRITE setDownSpeed NOTIFY changed)
  Q_PROPERTY(double upSpeed READ upSpeed WRITE setUpSpeed NOTIFY changed)
  Q_PROPERTY(int appRulesCount READ appRulesCount WRITE setAppRulesCount NOTIFY changed)
  // Outputs.
  Q_PROPERTY(int language READ language NOTIFY changed)
  // "light", "dark" or "system".
  Q_PROPERTY(QString currentTheme READ currentTheme NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QString overviewTitle READ overviewTitle NOTIFY changed)
  Q_PROPERTY(QString overviewSubtitle READ overviewSubtitle NOTIFY changed)
  Q_PROPERTY(QVariant overviewBadge READ overviewBadge NOTIFY changed)
  Q_PROPERTY(QString exitEmoji READ exitEmoji NOTIFY changed)
  Q_PROPERTY(QString exitTitle READ exitTitle NOTIFY changed)
  Q_PROPERTY(QString exitSubtitle READ exitSubtitle NOTIFY changed)
  Q_PROPERTY(QString exitBadge READ exitBadge NOTIFY changed)
  Q_PROPERTY(QString rulesTitle READ rulesTitle NOTIFY changed)
  Q_PROPERTY(QString rulesSubtitle READ rulesSubtitle NOTIFY changed)
  Q_PROPERTY(QString rulesBadge READ rulesBadge NOTIFY changed)
  Q_PROPERTY(QString advancedTitle READ advancedTitle NOTIFY changed)
  Q_PROPERTY(QString advancedSubtitle READ advancedSubtitle NOTIFY changed)
  // The in-app notification that switches to the rules panel.
  Q_PROPERTY(QString showAppRulesNotification READ showAppRulesNotification CONSTANT)

 public:
  using Presenter::Presenter;

  QString uiLanguage() const { return uiLanguage_; }
  void setUiLanguage(const QString& v) { assign(uiLanguage_, v); }
  QString theme() const { return theme_; }
  void setTheme(const QString& v) { assign(theme_, v); }
  bool systemDark() const { return systemDark_; }
  void setSystemDark(bool v) { assign(systemDark_, v); }
  bool isConnected() const { return isConnected_; }
  void setIsConnected(bool v) { assign(isConnected_, v); }
  int nat64Gateway() const { return nat64Gateway_; }
  // Stored as a plain int; gateway() treats any value other than usFremont's as direct.
  void setNat64Gateway(int v) { assign(nat64Gateway_, v); }
  QVariantMap exitProbes() const { return exitProbes_; }
  // Keys are gateway raw values and values are round-trip milliseconds; zero or below is shown as
  // slow.
  void setExitProbes(const QVariantMap& v) { assign(exitProbes_, v); }
  double downSpeed() const { return downSpeed_; }
  void setDownSpeed(double v) { assign(downSpeed_, v); }
  double upSpeed() const { return upSpeed_; }
  void setUpSpeed(double v) { assign(upSpeed_, v); }
  int appRulesCount() const { return appRulesCount_; }
  void setAppRulesCount(int v) { assign(appRulesCount_, v); }

  // The mapped AppLanguage exposed as its int, not the uiLanguage string.
  int language() const { return int(appLanguage()); }
  QString currentTheme() const;
  bool dark() const;
  QString overviewTitle() const;
  // Shows live down and up speeds only while isConnected is true; otherwise it shows the
  // diagnostics caption.
  QString overviewSubtitle() const { return liveOverviewSubtitle(isConnected_, downSpeed_, upSpeed_, appLanguage()); }
  // An invalid QVariant when disconnected, which QML reads as undefined rather than as an empty
  // string.
  QVariant overviewBadge() const { return isConnected_ ? QVariant(QStringLiteral("LIVE")) : QVariant(); }
  QString exitEmoji() const;
  QString exitTitle() const;
  QString exitSubtitle() const;
  // Looks up only the probe of the currently chosen gateway; other gateways' entries are ignored.
  QString exitBadge() const { return pingText(gateway(), exitProbes_, appLanguage()); }
  QString rulesTitle() const;
  QString rulesSubtitle() const;
  // Always numeric text, "0" included.
  QString rulesBadge() const { return QString::number(appRulesCount_); }
  QString advancedTitle() const;
  QString advancedSubtitle() const;
  // Fixed for the object's life, hence CONSTANT with no notify signal.
  QString showAppRulesNotification() const { return QString::fromLatin1(ui::kShowAppRules); }

  // The controller's refreshes when the window's content comes on screen, in
  // order, by action name; the fonts are registered first.
  Q_INVOKABLE void comeOnScreen(QObject* controller) const;
  // Static and dependent only on its arguments, so it can be called without a presenter;
  // comeOnScreen feeds it the controller's properties.
  static QStringList onScreenActions(int phase, bool connecting, bool isConnected, int connectionMode);

  static QString liveOverviewSubtitle(bool connected, double down, double up, app::AppLanguage language);
  // Static and stateless; exitBadge passes in the current gateway, the probes and the language.
  static QString pingText(app::NAT64Gateway gateway, const QVariantMap& probes, app::AppLanguage language);

 private:
  // Both mappers are private; QML sees only language as an int and nat64Gateway as stored.
  app::AppLanguage appLanguage() const;
  app::NAT64Gateway gateway() const;

  // Empty until set, which appLanguage reads as English.
  QString uiLanguage_;
  // Defaults to following the system; currentTheme also maps unknown strings back to it.
  QString theme_ = QStringLiteral("system");
  // Only consulted when the theme is system.
  bool systemDark_ = false;
  bool isConnected_ = false;
  int nat64Gateway_ = 0;
  QVariantMap exitProbes_;
  // Bytes per second, formatted by formatSpeed and read only when connected.
  double downSpeed_ = 0;
  double upSpeed_ = 0;
  // Shown in rulesBadge and, through L10n, in rulesSubtitle.
  int appRulesCount_ = 0;
};

}  // namespace ostrel::window
