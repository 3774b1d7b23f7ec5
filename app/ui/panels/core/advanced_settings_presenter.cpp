/*
 * Backs the advanced settings panel: QML writes the connection state, language, theme and drafts
 * into the presenter and reads back texts, enabled flags and the proxy hint, all notified through
 * the single changed signal. The services supply daemon reachability, preferences and the settings
 * store, and their signals are forwarded as changed only where a getter depends on them. The
 * actions copy, storeDnsMode and checkDaemon are invoked from QML; without services copy still
 * shows its feedback, with an empty hint.
 */
#include "app/ui/panels/core/advanced_settings_presenter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "app/services/l10n.h"
#include "app/ui/panels/core/bilingual.h"

namespace ostrel::ui::panels {

using app::ConnectionMode;
using app::WarpPhase;

// Preparing, starting the engine, reconnecting and stopping always count as a change under way;
// any other phase, including an int outside the enum, defers to the connecting flag.
bool inTransition(int phase, bool connecting) {
  switch (WarpPhase(phase)) {
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting:
    case WarpPhase::stopping:
      return true;
    default:
      return connecting;
  }
}

AdvancedSettingsPresenter::AdvancedSettingsPresenter(QObject* parent) : kit::Presenter(parent) {}

void AdvancedSettingsPresenter::setServices(PanelServices* services) {
  if (services_ == services) return;
  // Drops every connection from the old services to this object, so a replaced services object no
  // longer triggers changed.
  if (services_) disconnect(services_, nullptr, this, nullptr);
  services_ = services;
  if (services_) {
    connect(services_, &PanelServices::daemonReachableChanged, this, &AdvancedSettingsPresenter::changed);
    // Only the two port keys feed proxyHint, so other settings cause no refresh.
    connect(services_, &PanelServices::settingChanged, this, [this](const QString& key) {
      if (key == app::keys::kSocksPort || key == app::keys::kHTTPProxyPort) emit changed();
    });
  }
  emit changed();
  // A draft typed before services arrived gets its probe now.
  checkDaemon();
}

void AdvancedSettingsPresenter::setExcludeDraft(const QString& v) {
  if (v == excludeDraft_) return;
  excludeDraft_ = v;
  emit changed();
  // Each edit probes again while the draft is not blank, so addEnabled follows the current
  // reachability.
  checkDaemon();
}

void AdvancedSettingsPresenter::checkDaemon() {
  if (services_ && !excludeDraft_.trimmed().isEmpty()) services_->probeDaemon();
}

QString AdvancedSettingsPresenter::pick(const char* english, const char* chinese) const {
  return panels::pick(language_, english, chinese);
}

QString AdvancedSettingsPresenter::title() const { return pick("Advanced", "高级"); }
QString AdvancedSettingsPresenter::themeTitle() const { return pick("Theme Appearance", "主题外观"); }

// A theme outside the three names gets an empty caption, though themeSelection shows it as system.
QString AdvancedSettingsPresenter::themeCaption() const {
  if (theme_ == QLatin1String("system")) return pick("Follow macOS system appearance", "根据 macOS 系统设置自适应切换");
  if (theme_ == QLatin1String("light"))
    return pick("Clean & light frosted glass aesthetic", "经典清爽明亮磨砂玻璃质感");
  if (theme_ == QLatin1String("dark"))
    return pick("Deep, high-contrast developer dark", "深邃高对比度的开发者暗色风格");
  return {};
}

QString AdvancedSettingsPresenter::themeSelection() const {
  if (theme_ == QLatin1String("dark") || theme_ == QLatin1String("light")) return theme_;
  return QStringLiteral("system");
}

QStringList AdvancedSettingsPresenter::themeOptions() { return {"system", "light", "dark"}; }

QStringList AdvancedSettingsPresenter::themeTitles() const {
  return {pick("System", "跟随系统"), pick("Light", "浅色明亮"), pick("Pro Dark", "暗黑专业")};
}

QString AdvancedSettingsPresenter::dnsTitle() const { return pick("DNS (switch live)", "DNS（可独立切换）"); }

QVariantList AdvancedSettingsPresenter::dnsOptions() {
  QVariantList options;
  // Same order as dnsTitles, which walks the same cases, so one index picks a matching value and
  // title.
  for (auto mode : app::allCases<app::DaemonDNSModeOption>()) options << int(mode);
  return options;
}

QStringList AdvancedSettingsPresenter::dnsTitles() const {
  QStringList titles;
  for (auto mode : app::allCases<app::DaemonDNSModeOption>())
    titles << QString::fromStdString(app::L10n::dnsModeTitle(mode, app::AppLanguage(isChinese(language_) ? 1 : 0)));
  return titles;
}

// Disabled only while a change is under way and not connected; once connected the mode stays
// switchable mid-transition.
bool AdvancedSettingsPresenter::dnsModeEnabled() const { return !(transition() && !isConnected_); }

QString AdvancedSettingsPresenter::deviceNamePlaceholder() const { return pick("Device name", "设备名"); }
QString AdvancedSettingsPresenter::applyDNSTitle() const { return pick("Apply DNS", "应用 DNS"); }
QString AdvancedSettingsPresenter::chinaTitle() const { return pick("China auto split", "国内自动分流"); }

QString AdvancedSettingsPresenter::chinaCaption() const {
  return pick("Domestic IPs (WeChat, Taobao, banks) bypass WARP automatically",
              "国内 IP（微信、淘宝、银行等）自动直连，不走 WARP");
}

QString AdvancedSettingsPresenter::excludesTitle() const { return pick("Direct excludes", "直连排除"); }
QString AdvancedSettingsPresenter::excludePlaceholder() const { return pick("IP / CIDR / domain", "IP / CIDR / 域名"); }
QString AdvancedSettingsPresenter::addTitle() const { return pick("Add", "添加"); }

bool AdvancedSettingsPresenter::addEnabled() const {
  return !excludeDraft_.trimmed().isEmpty() && services_ && services_->daemonReachable();
}

// Stricter than the DNS mode: needs both no change under way and no connection.
bool AdvancedSettingsPresenter::http2Enabled() const { return !transition() && !isConnected_; }

QString AdvancedSettingsPresenter::proxyHint(ConnectionMode mode, int socksPort, int httpPort) {
  const QString dot = QStringLiteral(" \u00B7 ");
  switch (mode) {
    case ConnectionMode::globalTun:
      return QStringLiteral("HTTP :%1").arg(httpPort) + dot + QStringLiteral("SOCKS :%1").arg(socksPort);
    case ConnectionMode::realTun:
      return QStringLiteral("TUN") + dot + QStringLiteral("SOCKS :%1 via utun").arg(socksPort);
    case ConnectionMode::socks:
      break;
  }
  return QStringLiteral("socks5h://127.0.0.1:%1").arg(socksPort);
}

QString AdvancedSettingsPresenter::proxyHint() const {
  if (!services_) return {};
  app::AppPreferences prefs = services_->preferences();
  // HTTP before SOCKS, as the hint reads them.
  int http = prefs.resolvedHttpProxyPort();
  int socks = prefs.resolvedSocksPort();
  auto mode = ConnectionMode(connectionMode_);
  // Any int other than the two TUN modes falls back to the SOCKS URL hint.
  if (mode != ConnectionMode::globalTun && mode != ConnectionMode::realTun) mode = ConnectionMode::socks;
  return proxyHint(mode, socks, http);
}

QString AdvancedSettingsPresenter::copyTitle() const { return copied_ ? pick("Copied", "已复制") : pick("Copy", "复制"); }
QString AdvancedSettingsPresenter::refreshExitTitle() const { return pick("Refresh exit", "刷新出口"); }
bool AdvancedSettingsPresenter::refreshExitEnabled() const { return !exitProbing_ && !transition(); }

void AdvancedSettingsPresenter::copy() {
  // A second press while Copied shows is ignored, so only one reset timer runs at a time.
  if (copied_) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(proxyHint());
  }
  copied_ = true;
  emit changed();
  // The timer has this as its context, so it is dropped if the presenter goes away first.
  QTimer::singleShot(copiedDuration_, this, [this] {
    copied_ = false;
    emit changed();
  });
}

void AdvancedSettingsPresenter::storeDnsMode(int option) {
  // Options below 0 or above custom are ignored; dnsModeOption itself is not changed here, QML
  // sets it through its property.
  if (!services_ || option < 0 || option > int(app::DaemonDNSModeOption::custom)) return;
  services_->store().setString(app::keys::kDaemonDNSMode,
                               std::string(app::rawValue(app::DaemonDNSModeOption(option))));
}

}  // namespace ostrel::ui::panels
