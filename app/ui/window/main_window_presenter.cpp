/*
 * Derives the main window's card texts, theme and refresh actions from raw inputs. appLanguage and
 * gateway map the stored language string and gateway int to enums. Each title, subtitle and badge
 * is rebuilt from those enums on every read. comeOnScreen registers the bundled fonts, reads four
 * state properties from the controller by name, and invokes the refresh actions on it by name, in
 * list order.
 */
#include "app/ui/window/main_window_presenter.h"

#include <QMetaObject>

#include "app/services/l10n.h"
#include "app/services/traffic_monitor.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/window/window_rules.h"

namespace ostrel::window {

using app::AppLanguage;
using app::NAT64Gateway;

AppLanguage MainWindowPresenter::appLanguage() const {
  // Only the exact string "zh" selects Chinese; an empty, differently cased or other code falls
  // back to English.
  return uiLanguage_ == QLatin1String("zh") ? AppLanguage::chinese : AppLanguage::english;
}

NAT64Gateway MainWindowPresenter::gateway() const {
  // Any stored int other than usFremont's value, including out-of-range ones, maps to direct.
  return nat64Gateway_ == int(NAT64Gateway::usFremont) ? NAT64Gateway::usFremont : NAT64Gateway::direct;
}

QString MainWindowPresenter::currentTheme() const {
  // An empty or unknown theme string reads as "system", so dark() only ever sees one of the three
  // values.
  if (theme_ == QLatin1String("light") || theme_ == QLatin1String("dark")) return theme_;
  return QStringLiteral("system");
}

bool MainWindowPresenter::dark() const {
  const QString t = currentTheme();
  return t == QLatin1String("dark") || (t == QLatin1String("system") && systemDark_);
}

QString MainWindowPresenter::overviewTitle() const { return pick(appLanguage(), "Overview", "实时概览"); }

QString MainWindowPresenter::exitEmoji() const {
  return QString::fromUtf8(gateway() == NAT64Gateway::usFremont ? "🇺🇸" : "⚡");
}

QString MainWindowPresenter::exitTitle() const { return QString::fromStdString(app::title(gateway(), appLanguage())); }

QString MainWindowPresenter::exitSubtitle() const {
  return QString::fromStdString(app::subtitle(gateway(), appLanguage()));
}

QString MainWindowPresenter::rulesTitle() const { return pick(appLanguage(), "Per-App Rules", "应用分流管理"); }

QString MainWindowPresenter::rulesSubtitle() const {
  return QString::fromStdString(app::L10n::appRulesCount(appRulesCount_, appLanguage()));
}

QString MainWindowPresenter::advancedTitle() const { return pick(appLanguage(), "Advanced", "高级"); }

QString MainWindowPresenter::advancedSubtitle() const {
  return pick(appLanguage(), "DNS · China Split · HTTP/2", "DNS · 国内分流 · HTTP/2");
}

QString MainWindowPresenter::liveOverviewSubtitle(bool connected, double down, double up, AppLanguage language) {
  if (!connected) return pick(language, "Waveform & Diagnostics", "吞吐波形 · 诊断");
  auto speed = [](double v) {
    const auto [value, unit] = app::NetworkTrafficMonitor::formatSpeed(v);
    return QString::fromStdString(value + " " + unit);
  };
  return QString::fromUtf8("↓ ") + speed(down) + QString::fromUtf8("  ↑ ") + speed(up);
}

QString MainWindowPresenter::pingText(NAT64Gateway gateway, const QVariantMap& probes, AppLanguage language) {
  // Probes are keyed by the gateway's raw value as text. A missing key shows an em dash. A value
  // that is zero, negative or not numeric converts to at most 0 and shows the slow text.
  const auto it = probes.constFind(QString::fromUtf8(app::rawValue(gateway).data(),
                                                     qsizetype(app::rawValue(gateway).size())));
  if (it == probes.constEnd()) return QString(QChar(0x2014));
  const qint64 ms = it->toLongLong();
  if (ms <= 0) return pick(language, ">5s (Slow)", ">5000ms 慢");
  return QString::number(ms) + "ms";
}

QStringList MainWindowPresenter::onScreenActions(int phase, bool connecting, bool isConnected, int connectionMode) {
  // Resulting order: the path and conflict refreshes first, the daemon status only in realTun
  // mode, then the exit probes, and refreshExit only when disconnected and inTransition is false.
  // For example, realTun while idle and disconnected yields all five.
  QStringList actions{"refreshVadroPath", "refreshConflicts"};
  if (modeFrom(connectionMode) == app::ConnectionMode::realTun) actions << "refreshDaemonStatus";
  actions << "refreshExitProbes";
  if (!isConnected && !inTransition(phaseFrom(phase), connecting)) actions << "refreshExit";
  return actions;
}

void MainWindowPresenter::comeOnScreen(QObject* controller) const {
  kit::AppFonts::registerBundled();
  if (!controller) return;
  const QStringList actions =
      onScreenActions(controller->property("phase").toInt(), controller->property("connecting").toBool(),
                      controller->property("isConnected").toBool(), controller->property("connectionMode").toInt());
  for (const QString& action : actions) QMetaObject::invokeMethod(controller, action.toLatin1().constData());
}

}  // namespace ostrel::window
