// The rows of the rules panel's current list: one application each, with
// what its row shows of the application and of its rule. Replaced whole.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QString>
#include <vector>

namespace ostrel::ui::panels {

struct AppRow {
  QString name;
  QString detail;  // the bundle identifier, else the executable name
  QString appPath;
  bool hasRule = false;
  int ruleTarget = 0;  // AppRuleTarget in declared order
  bool ruleEnabled = false;
  QString badgeText;
  QColor badgeTint;
  QString targetTitle;  // the rule's target as the row's menu shows it

  bool operator==(const AppRow&) const = default;
};

class AppRowsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    DetailRole,
    AppPathRole,
    HasRuleRole,
    RuleTargetRole,
    RuleEnabledRole,
    BadgeTextRole,
    BadgeTintRole,
    TargetTitleRole,
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(rows_.size()); }
  const std::vector<AppRow>& rows() const { return rows_; }
  // Only a list that differs resets the views.
  void replace(std::vector<AppRow> rows);

 signals:
  void countChanged();

 private:
  std::vector<AppRow> rows_;
};

}  // namespace ostrel::ui::panels
