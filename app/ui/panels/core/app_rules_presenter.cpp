/*
 * Drives the per-application rules panel. It holds a working copy of the rules, the running and
 * installed application lists from background scans, and shown_, the current tab's list after the
 * search. rebuildRows turns shown_ into AppRow values for rows_ and emits changed. QML addresses
 * items by position, so each row-taking method resolves the position through shownAt into shown_.
 * Edits run through the pure functions of app_rules and then storeRules, which writes the whole
 * list to the preferences and adopts it only when the write succeeds. Messages appear through
 * showToast and clear after toastDuration_ milliseconds.
 */
#include "app/ui/panels/core/app_rules_presenter.h"

#include <QTimer>
#include <set>

#include "app/services/l10n.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/panels/core/bilingual.h"

namespace ostrel::ui::panels {

namespace {
std::vector<AppRuleItem> itemsOf(const std::vector<app::AppBundleInfo>& infos) {
  std::vector<AppRuleItem> items;
  items.reserve(infos.size());
  for (const auto& info : infos) items.push_back(itemFromBundle(info));
  return items;
}

// Any value except direct's becomes proxy; an out-of-range 7 gives proxy.
AppRuleTarget targetOf(int value) { return value == int(AppRuleTarget::direct) ? AppRuleTarget::direct : AppRuleTarget::proxy; }

// Only language 1 is Chinese; every other value is English.
app::AppLanguage appLanguage(int language) {
  return isChinese(language) ? app::AppLanguage::chinese : app::AppLanguage::english;
}
}  // namespace

AppRulesPresenter::AppRulesPresenter(QObject* parent) : kit::Presenter(parent) {}

// The rules and the default are read once, when the services arrive; from
// then on the panel's copy is the truth and every edit stores it whole.
void AppRulesPresenter::setServices(PanelServices* services) {
  // Setting the same object again must not add a second settingChanged connection.
  if (services_ == services) return;
  // Drops every connection from the old services to this presenter before switching.
  if (services_) disconnect(services_, nullptr, this, nullptr);
  services_ = services;
  if (services_) {
    app::AppPreferences prefs = services_->preferences();
    // Read only here; later changes in the preferences are not picked up until the services object
    // changes.
    rules_ = prefs.appRules();
    defaultFallback_ = prefs.defaultAppFallback();
    connect(services_, &PanelServices::settingChanged, this, [this](const QString& key) {
      // Only the connection mode is watched, because modeNotice is the one text that reads a
      // setting.
      if (key == app::keys::kConnectionMode) emit changed();
    });
  }
  // Runs with null services too; rules_ then keeps whatever was last read.
  rebuildRows();
}

void AppRulesPresenter::setLanguage(int v) {
  if (v == language_) return;
  language_ = v;
  rebuildRows();
}

void AppRulesPresenter::setDark(bool v) {
  if (v == dark_) return;
  dark_ = v;
  rebuildRows();
}

void AppRulesPresenter::setTab(int tab) {
  // Accepts 0 to 2 only; a valid new tab emits changed through rebuildRows and then tabChanged.
  if (tab < 0 || tab > int(AppRulesTab::all) || tab == int(tab_)) return;
  tab_ = AppRulesTab(tab);
  rebuildRows();
  emit tabChanged();
}

void AppRulesPresenter::setSearchQuery(const QString& query) {
  if (query == searchQuery_) return;
  searchQuery_ = query;
  rebuildRows();
}

void AppRulesPresenter::setDefaultFallback(int target) {
  // The fallback does not affect any row, so changed is emitted without a rebuild.
  AppRuleTarget value = targetOf(target);
  if (value == defaultFallback_) return;
  defaultFallback_ = value;
  // Without services the new value is held locally and not stored.
  if (services_) services_->preferences().setDefaultAppFallback(value);
  emit changed();
}

QString AppRulesPresenter::pick(const char* english, const char* chinese) const {
  return panels::pick(language_, english, chinese);
}

QString AppRulesPresenter::targetTitle(AppRuleTarget target) const {
  return target == AppRuleTarget::proxy ? pick("Proxy (VPN)", "走代理 (VPN)") : pick("Bypass (Direct)", "直连 (排除)");
}

QString AppRulesPresenter::arrowTarget(AppRuleTarget target) const {
  return target == AppRuleTarget::proxy ? pick("Proxy", "走代理") : pick("Direct", "直连");
}

// The all tab shows the scan state before its list. The other tabs show the placeholder whenever
// shown_ is empty, which includes a search that hides every entry.
QString AppRulesPresenter::content() const {
  switch (tab_) {
    case AppRulesTab::all:
      if (isScanning_) return QStringLiteral("scanning");
      if (installedApps_.empty()) return QStringLiteral("scanPrompt");
      return QStringLiteral("list");
    default:
      return shown_.empty() ? QStringLiteral("placeholder") : QStringLiteral("list");
  }
}

QString AppRulesPresenter::placeholderText() const {
  if (tab_ == AppRulesTab::configured)
    return pick("No rules yet. Right-click any app in 'Running' or 'All Apps' to add.",
                "暂无规则，可从「正在运行」或「所有应用」中右键添加");
  return pick("No running applications detected", "暂无正在运行的应用");
}

QString AppRulesPresenter::modeNotice() const {
  if (!services_) return {};
  // realTun has no notice. socks breaks out to the final return, and so would any value outside
  // the three cases.
  switch (services_->preferences().connectionMode()) {
    case app::ConnectionMode::realTun:
      return {};
    case app::ConnectionMode::globalTun:
      return QString::fromStdString(
          app::L10n::appRulesModeNotice(pick("System Proxy", "系统代理").toStdString(), appLanguage(language_)));
    case app::ConnectionMode::socks:
      break;
  }
  return QString::fromStdString(
      app::L10n::appRulesModeNotice(pick("Local SOCKS", "仅 SOCKS").toStdString(), appLanguage(language_)));
}

QString AppRulesPresenter::scanPromptText() const {
  if (scanFoundNothing_)
    return pick("No applications found in the application folders", "应用程序文件夹中未找到应用");
  return pick("Click below to scan installed applications", "点击下方按钮加载已安装应用");
}

// The counts are the unfiltered list sizes, not the number of rows the search leaves.
QStringList AppRulesPresenter::tabTitles() const {
  return {pick("Running", "正在运行") + QStringLiteral(" (%1)").arg(runningApps_.size()),
          pick("Configured", "已配置规则") + QStringLiteral(" (%1)").arg(rules_.size()), pick("All Apps", "所有应用")};
}

QVariantMap AppRulesPresenter::texts() const {
  return {
      {"title", pick("Per-App Proxy Control", "应用分流控制")},
      {"refreshTooltip", pick("Refresh running applications", "刷新运行中应用")},
      {"searchPlaceholder", pick("Search app name or bundle ID…", "搜索应用名称或 Bundle ID…")},
      {"scanning", pick("Scanning installed applications…", "正在扫描系统已安装应用…")},
      {"scanButton", pick("Scan Installed Applications", "扫描已安装应用")},
      {"fallbackLabel", pick("Default for unlisted apps:", "其余未配置应用默认：")},
      {"proxy", targetTitle(AppRuleTarget::proxy)},
      {"direct", targetTitle(AppRuleTarget::direct)},
      {"chooseFromDisk", pick("Choose .app from disk…", "从磁盘选择 .app…")},
      {"launch", pick("Launch with Proxy", "以代理启动")},
      {"removeRule", pick("Remove Rule", "移除规则")},
      {"addProxy", pick("+ Proxy", "+ 走代理")},
      {"addDirect", pick("+ Direct", "+ 直连")},
      {"setProxy", pick("Set to Proxy (VPN)", "设为走代理 (VPN)")},
      {"setDirect", pick("Set to Bypass (Direct)", "设为直连排除 (不走 VPN)")},
      {"reveal", pick("Reveal in Finder", "在访达中显示")},
  };
}

// The rule is looked up in rules_ for every tab, so a running or installed application shows its
// rule badge. An item with neither bundle identifier nor path finds no rule and shows none.
AppRow AppRulesPresenter::rowOf(const AppRuleItem& item) const {
  AppRow row;
  row.name = QString::fromStdString(item.name);
  // For example, an item with an empty bundle identifier and the executable "tool" shows "tool".
  row.detail = QString::fromStdString(item.bundleId.empty() ? item.executableName : item.bundleId);
  row.appPath = QString::fromStdString(item.appPath);
  if (auto at = findRule(rules_, item)) {
    const AppRuleItem& rule = rules_[*at];
    row.hasRule = true;
    row.ruleTarget = int(rule.target);
    row.ruleEnabled = rule.isEnabled;
    row.targetTitle = targetTitle(rule.target);
    // A disabled rule gets the grey badge whatever its target.
    if (!rule.isEnabled) {
      row.badgeText = pick("Disabled", "禁用");
      row.badgeTint = kit::SystemColors::secondary(dark_);
    } else {
      row.badgeText = targetTitle(rule.target);
      row.badgeTint = rule.target == AppRuleTarget::proxy ? kit::AppChrome::accent() : kit::AppChrome::emerald();
    }
  }
  return row;
}

void AppRulesPresenter::rebuildRows() {
  // The all tab reads installedApps_, which stays empty until a scan finishes.
  const std::vector<AppRuleItem>& source = tab_ == AppRulesTab::running      ? runningApps_
                                           : tab_ == AppRulesTab::configured ? rules_
                                                                             : installedApps_;
  shown_ = filtered(source, searchQuery_.toStdString());
  std::vector<AppRow> rows;
  rows.reserve(shown_.size());
  for (const auto& item : shown_) rows.push_back(rowOf(item));
  // replace keeps the delegates alive when the list is unchanged or the same length.
  rows_.replace(std::move(rows));
  emit changed();
}

const AppRuleItem* AppRulesPresenter::shownAt(int row) const {
  // A negative position or one at or past the end gives null, and every caller then does nothing.
  return row >= 0 && size_t(row) < shown_.size() ? &shown_[size_t(row)] : nullptr;
}

// The panel shows, and builds on, only a list that was stored: a refused one
// is a failure with its reason, and every later edit starts from the last
// stored list.
bool AppRulesPresenter::storeRules(std::vector<AppRuleItem> rules) {
  // Without services the list is adopted without being stored.
  if (services_)
    if (auto stored = services_->preferences().setAppRules(rules); !stored) {
      // Rebuilding from the unchanged rules_ puts the rows back to the last stored state.
      rebuildRows();
      showToast(pick("Rules not saved: ", "规则未保存: ") + QString::fromStdString(stored.error().message()));
      return false;
    }
  rules_ = std::move(rules);
  rebuildRows();
  return true;
}

void AppRulesPresenter::refreshRunningApps() {
  if (!services_) return;
  // The worker lambda captures only the catalogue pointer, not this; the completion lambda is the
  // one that touches members.
  app::AppRuleManager* catalogue = &services_->catalogue();
  services_->inBackground<std::vector<app::AppBundleInfo>>(
      this,
      [catalogue] { return catalogue->scanRunningApplications(); },
      [this](std::vector<app::AppBundleInfo> found) {
        // Rows are rebuilt even when another tab is shown, so the title counts stay current.
        runningApps_ = itemsOf(found);
        rebuildRows();
      });
}

void AppRulesPresenter::scanInstalledApps() {
  // The flag keeps a second scan from starting while one is running.
  if (!services_ || isScanning_) return;
  isScanning_ = true;
  emit changed();
  app::AppRuleManager* catalogue = &services_->catalogue();
  services_->inBackground<std::vector<app::AppBundleInfo>>(
      this,
      [catalogue] { return catalogue->scanInstalledApplications(); },
      [this](std::vector<app::AppBundleInfo> found) {
        installedApps_ = itemsOf(found);
        // Selects the "found nothing" wording of scanPromptText.
        scanFoundNothing_ = installedApps_.empty();
        isScanning_ = false;
        rebuildRows();
      });
}

void AppRulesPresenter::applyRule(const AppRuleItem& item, AppRuleTarget target) {
  QString name = QString::fromStdString(item.name);
  // The name is taken first because the toast is built after storeRules has rebuilt the lists.
  if (storeRules(withRule(rules_, item, target)))
    showToast(pick("Set ", "已设置 ") + name + QStringLiteral(" → ") + arrowTarget(target));
}

void AppRulesPresenter::setRule(int row, int target) {
  // Copied because storeRules reassigns shown_, which would leave a pointer into it dangling.
  if (const AppRuleItem* item = shownAt(row)) applyRule(AppRuleItem(*item), targetOf(target));
}

void AppRulesPresenter::updateTarget(int row, int target) {
  const AppRuleItem* item = shownAt(row);
  if (!item) return;
  // A copy for the same reason: its name is needed after storeRules has replaced shown_.
  AppRuleItem copy = *item;
  auto rules = withTarget(rules_, copy, targetOf(target));
  // No rule for the item means no change and no toast; a failed store has already shown its own
  // message.
  if (!rules || !storeRules(std::move(*rules))) return;
  showToast(pick("Updated ", "已更新 ") + QString::fromStdString(copy.name) + QStringLiteral(" → ") +
            arrowTarget(targetOf(target)));
}

void AppRulesPresenter::toggleEnabled(int row, bool isEnabled) {
  const AppRuleItem* item = shownAt(row);
  if (!item) return;
  // withEnabled reads *item before storeRules replaces shown_, and a successful toggle shows no
  // toast.
  if (auto rules = withEnabled(rules_, *item, isEnabled)) storeRules(std::move(*rules));
}

void AppRulesPresenter::removeRule(int row) {
  const AppRuleItem* item = shownAt(row);
  if (!item) return;
  AppRuleItem copy = *item;
  // Removes every matching rule, not only the first one.
  if (storeRules(withoutRulesOf(rules_, copy)))
    showToast(pick("Removed ", "已移除 ") + QString::fromStdString(copy.name) + pick(" rule", " 规则"));
}

void AppRulesPresenter::deleteRules(const QVariantList& rows) {
  // Positions count rows of the configured tab's filtered view, and withoutShownRows recomputes
  // that same view over rules_.
  if (tab_ != AppRulesTab::configured) return;
  std::set<size_t> positions;
  for (const QVariant& row : rows)
    if (row.toInt() >= 0) positions.insert(size_t(row.toInt()));
  // Stored even when nothing was removed.
  storeRules(withoutShownRows(rules_, searchQuery_.toStdString(), positions));
}

void AppRulesPresenter::launchWithProxy(int row) {
  const AppRuleItem* item = shownAt(row);
  if (!item || !services_) return;
  app::AppPreferences prefs = services_->preferences();
  // The ports are read from the preferences at each launch.
  int socks = prefs.resolvedSocksPort();
  int http = prefs.resolvedHttpProxyPort();
  QString name = QString::fromStdString(item->name);
  Result<void> launched = services_->launch(bundleOf(*item), socks, http);
  if (!launched)
    showToast(QString::fromStdString(app::L10n::launchFailed(launched.error().message(), appLanguage(language_))));
  else
    showToast(pick("Launched", "已启动") + QStringLiteral(": ") + name);
}

void AppRulesPresenter::revealInFileViewer(int row) {
  const AppRuleItem* item = shownAt(row);
  // An item without a path is ignored.
  if (item && services_ && !item->appPath.empty()) services_->reveal(QString::fromStdString(item->appPath));
}

void AppRulesPresenter::chooseFromDisk() {
  if (!services_) return;
  addAppBundle(services_->chooseAppBundle());
}

void AppRulesPresenter::addAppBundle(const QString& path) {
  // The dialog offers folders; only an application bundle counts.
  QString trimmed = path.endsWith('/') ? path.chopped(1) : path;
  if (!trimmed.endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) return;
  auto info = app::AppRuleManager::parseAppBundle(trimmed.toStdString());
  // A bundle that fails to parse adds nothing; one that parses gets a Proxy rule, or turns its
  // existing rule to Proxy.
  if (info) applyRule(itemFromBundle(*info), AppRuleTarget::proxy);
}

void AppRulesPresenter::showToast(const QString& message) {
  statusToast_ = message;
  emit changed();
  // The timer is tied to this, so it cannot fire after the presenter is gone. It clears the
  // message only if no different toast has replaced it in the meantime.
  QTimer::singleShot(toastDuration_, this, [this, message] {
    if (statusToast_ != message) return;
    statusToast_.clear();
    emit changed();
  });
}

}  // namespace ostrel::ui::panels
