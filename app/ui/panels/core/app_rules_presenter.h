// The per-application rules panel without its drawing: the working copy of
// the rule list and the default target, the three lists with the search, the
// two catalogue scans, every edit of the rules (each stored at once), adding
// a bundle from disk, launching through the local proxies and the footer's
// status message. Rows are addressed by their position in `rows`.
#pragma once

#include <QObject>
#include "app/ui/kit/presenter.h"
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "app/ui/panels/core/app_rows_model.h"
#include "app/ui/panels/core/app_rules.h"
#include "app/ui/panels/core/panel_services.h"

namespace ostrel::ui::panels {

// AppRulesTab in declared order.
enum class AppRulesTab { running, configured, all };

class AppRulesPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ostrel::ui::panels::PanelServices* services MEMBER services_ WRITE setServices NOTIFY changed)
  Q_PROPERTY(int language MEMBER language_ WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(bool dark MEMBER dark_ WRITE setDark NOTIFY changed)
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
  Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY changed)
  // AppRuleTarget in declared order; a write stores it.
  Q_PROPERTY(int defaultFallback READ defaultFallback WRITE setDefaultFallback NOTIFY changed)
  Q_PROPERTY(int toastDuration MEMBER toastDuration_ NOTIFY changed)
  Q_PROPERTY(QString statusToast READ statusToast NOTIFY changed)
  Q_PROPERTY(bool isScanning READ isScanning NOTIFY changed)
  Q_PROPERTY(ostrel::ui::panels::AppRowsModel* rows READ rows CONSTANT)
  // "list", "placeholder", "scanning" or "scanPrompt".
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(QString placeholderText READ placeholderText NOTIFY changed)
  // The line above the scan button; it says so when the last scan found nothing.
  Q_PROPERTY(QString scanPromptText READ scanPromptText NOTIFY changed)
  Q_PROPERTY(QString modeNotice READ modeNotice NOTIFY changed)
  Q_PROPERTY(QStringList tabTitles READ tabTitles NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)

 public:
  explicit AppRulesPresenter(QObject* parent = nullptr);

  void setServices(PanelServices* services);
  void setLanguage(int v);
  void setDark(bool v);
  int tab() const { return int(tab_); }
  void setTab(int tab);
  QString searchQuery() const { return searchQuery_; }
  void setSearchQuery(const QString& query);
  int defaultFallback() const { return int(defaultFallback_); }
  void setDefaultFallback(int target);
  QString statusToast() const { return statusToast_; }
  bool isScanning() const { return isScanning_; }
  AppRowsModel* rows() { return &rows_; }
  QString content() const;
  QString placeholderText() const;
  QString scanPromptText() const;
  QString modeNotice() const;
  QStringList tabTitles() const;
  QVariantMap texts() const;

  const std::vector<AppRuleItem>& appRules() const { return rules_; }
  const std::vector<AppRuleItem>& shownItems() const { return shown_; }

  Q_INVOKABLE void refreshRunningApps();
  Q_INVOKABLE void scanInstalledApps();
  Q_INVOKABLE void setRule(int row, int target);
  Q_INVOKABLE void updateTarget(int row, int target);
  Q_INVOKABLE void toggleEnabled(int row, bool isEnabled);
  Q_INVOKABLE void removeRule(int row);
  // Rows of the configured list as it is shown now.
  Q_INVOKABLE void deleteRules(const QVariantList& rows);
  Q_INVOKABLE void launchWithProxy(int row);
  Q_INVOKABLE void revealInFileViewer(int row);
  Q_INVOKABLE void chooseFromDisk();
  // What the open dialog gives: a .app bundle gets a Proxy rule.
  Q_INVOKABLE void addAppBundle(const QString& path);
  Q_INVOKABLE void showToast(const QString& message);

 signals:
  void tabChanged();

 private:
  QString pick(const char* english, const char* chinese) const;
  QString targetTitle(AppRuleTarget target) const;
  QString arrowTarget(AppRuleTarget target) const;
  const AppRuleItem* shownAt(int row) const;
  void applyRule(const AppRuleItem& item, AppRuleTarget target);
  // False (and a message) when the list could not be stored.
  bool storeRules(std::vector<AppRuleItem> rules);
  void rebuildRows();
  AppRow rowOf(const AppRuleItem& item) const;

  QPointer<PanelServices> services_;
  int language_ = 0;
  bool dark_ = false;
  AppRulesTab tab_ = AppRulesTab::running;
  QString searchQuery_;
  AppRuleTarget defaultFallback_ = AppRuleTarget::direct;
  int toastDuration_ = 2500;
  QString statusToast_;
  bool isScanning_ = false;
  bool scanFoundNothing_ = false;
  std::vector<AppRuleItem> rules_;
  std::vector<AppRuleItem> runningApps_;
  std::vector<AppRuleItem> installedApps_;
  std::vector<AppRuleItem> shown_;
  AppRowsModel rows_;
};

}  // namespace ostrel::ui::panels
