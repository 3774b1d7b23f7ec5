/*
 * Serves a vector of AppRow values to QML views, one role per field, under the names roleNames
 * gives. replace is the only writer. It does nothing for an equal list, signals dataChanged over
 * every row when the count is unchanged, and otherwise resets the model and signals countChanged.
 */
#include "app/ui/panels/core/app_rows_model.h"

namespace ostrel::ui::panels {

// A flat list: only the invalid root index has children.
int AppRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant AppRowsModel::data(const QModelIndex& index, int role) const {
  // A row at or past count gives an empty QVariant, as does any unknown role below.
  if (!index.isValid() || index.row() >= count()) return {};
  const AppRow& row = rows_[size_t(index.row())];
  switch (role) {
    case NameRole: return row.name;
    case DetailRole: return row.detail;
    case AppPathRole: return row.appPath;
    case HasRuleRole: return row.hasRule;
    case RuleTargetRole: return row.ruleTarget;
    case RuleEnabledRole: return row.ruleEnabled;
    case BadgeTextRole: return row.badgeText;
    case BadgeTintRole: return row.badgeTint;
    case TargetTitleRole: return row.targetTitle;
    default: return {};
  }
}

QHash<int, QByteArray> AppRowsModel::roleNames() const {
  return {{NameRole, "name"},           {DetailRole, "detail"},         {AppPathRole, "appPath"},
          {HasRuleRole, "hasRule"},     {RuleTargetRole, "ruleTarget"}, {RuleEnabledRole, "ruleEnabled"},
          {BadgeTextRole, "badgeText"}, {BadgeTintRole, "badgeTint"},   {TargetTitleRole, "targetTitle"}};
}

void AppRowsModel::replace(std::vector<AppRow> rows) {
  // The defaulted operator== compares every field, so an identical list emits nothing.
  if (rows == rows_) return;
  // The same number of rows keeps the delegates (and an open menu) alive.
  if (rows.size() == rows_.size()) {
    rows_ = std::move(rows);
    // Two empty lists are equal and return above, so here count() is at least 1 and index(count()
    // - 1) is a real row.
    emit dataChanged(index(0), index(count() - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  // Only the reset path can change the count, so only it announces one.
  emit countChanged();
}

}  // namespace ostrel::ui::panels
