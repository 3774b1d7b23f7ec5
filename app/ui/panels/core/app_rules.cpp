/*
 * Implements the pure rule-list functions. findRule returns the first rule that matches by bundle
 * identifier or path, and withRule, withTarget and withEnabled edit that one copy. withoutRulesOf
 * erases every match, and withoutShownRows erases by position in the search's view. filtered is a
 * case-insensitive substring search. Each edit takes the list by value and returns the changed
 * copy, so the caller's list stays untouched until it adopts the result.
 */
#include "app/ui/panels/core/app_rules.h"

#include <QString>
#include <algorithm>

namespace ostrel::ui::panels {

namespace {
// The six ASCII blanks, tested one byte at a time.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty query is blank too, because all_of over an empty range is true.
bool blankOnly(const std::string& text) { return std::all_of(text.begin(), text.end(), isBlank); }

QString lower(const std::string& text) { return QString::fromStdString(text).toLower(); }
}  // namespace

AppRuleItem itemFromBundle(const app::AppBundleInfo& info) {
  AppRuleItem item;
  item.name = info.name;
  item.bundleId = info.bundleId;
  item.executableName = info.executableName;
  item.appPath = info.appPath;
  return item;
}

app::AppBundleInfo bundleOf(const AppRuleItem& item) {
  return {item.name, item.bundleId, item.executableName, item.appPath};
}

bool matches(const AppRuleItem& item, const AppRuleItem& rule) {
  // The emptiness guards keep "" == "" from matching: an item with neither a bundle identifier nor
  // a path matches no rule, even a rule whose fields are just as empty.
  return (!item.bundleId.empty() && rule.bundleId == item.bundleId) ||
         (!item.appPath.empty() && rule.appPath == item.appPath);
}

std::optional<size_t> findRule(const std::vector<AppRuleItem>& rules, const AppRuleItem& item) {
  // Linear scan in list order; a later duplicate for the same application is never the one
  // returned.
  for (size_t i = 0; i < rules.size(); ++i)
    if (matches(item, rules[i])) return i;
  return std::nullopt;
}

std::vector<AppRuleItem> filtered(const std::vector<AppRuleItem>& items, const std::string& query) {
  // Returns a full copy in the same order.
  if (blankOnly(query)) return items;
  // The whole query is the needle, its blanks included.
  QString needle = lower(query);
  std::vector<AppRuleItem> kept;
  // Kept entries stay in the source order, which is what row positions in the views rely on.
  for (const auto& item : items)
    if (lower(item.name).contains(needle) || lower(item.bundleId).contains(needle) ||
        lower(item.executableName).contains(needle))
      kept.push_back(item);
  return kept;
}

std::vector<AppRuleItem> withRule(std::vector<AppRuleItem> rules, const AppRuleItem& item, AppRuleTarget target) {
  // An existing rule, even a disabled one, is switched back on along with its new target.
  if (auto at = findRule(rules, item)) {
    rules[*at].target = target;
    rules[*at].isEnabled = true;
    return rules;
  }
  // The appended rule keeps every other field of the item, its id included.
  AppRuleItem rule = item;
  rule.target = target;
  rule.isEnabled = true;
  rules.push_back(std::move(rule));
  return rules;
}

namespace {
// Applies edit to the item's first rule; nothing when it has none.
template <class Edit>
std::optional<std::vector<AppRuleItem>> editFirstRule(std::vector<AppRuleItem> rules, const AppRuleItem& item,
                                                      Edit edit) {
  // Only the first match is edited; duplicates further on keep their old values.
  auto at = findRule(rules, item);
  if (!at) return std::nullopt;
  edit(rules[*at]);
  return rules;
}
}  // namespace

std::optional<std::vector<AppRuleItem>> withTarget(std::vector<AppRuleItem> rules, const AppRuleItem& item,
                                                   AppRuleTarget target) {
  return editFirstRule(std::move(rules), item, [&](AppRuleItem& rule) { rule.target = target; });
}

std::optional<std::vector<AppRuleItem>> withEnabled(std::vector<AppRuleItem> rules, const AppRuleItem& item,
                                                    bool isEnabled) {
  return editFirstRule(std::move(rules), item, [&](AppRuleItem& rule) { rule.isEnabled = isEnabled; });
}

std::vector<AppRuleItem> withoutRulesOf(std::vector<AppRuleItem> rules, const AppRuleItem& item) {
  // The id test catches the case where the item is the rule itself, as in the configured tab,
  // including a rule whose bundle identifier and path are both empty and so match nothing.
  std::erase_if(rules, [&](const AppRuleItem& r) { return matches(item, r) || r.id == item.id; });
  return rules;
}

std::vector<AppRuleItem> withoutShownRows(std::vector<AppRuleItem> rules, const std::string& query,
                                          const std::set<size_t>& rows) {
  // Positions, not ids, so that a hidden rule is never taken for a shown one.
  std::vector<AppRuleItem> kept;
  // Counts positions in the filtered view. For example, with query "sa", rules [Sample, Mail,
  // Sandbox] and rows {1}: Sample is row 0, Mail is hidden and kept, and Sandbox is row 1 and
  // dropped.
  size_t shownRow = 0;
  for (auto& rule : rules) {
    // Filtering a one-element list runs the same test filtered applies to the whole list, so
    // shownRow matches the row numbering of the configured tab's view.
    bool shown = blankOnly(query) || !filtered({rule}, query).empty();
    bool doomed = shown && rows.count(shownRow) > 0;
    if (shown) ++shownRow;
    if (!doomed) kept.push_back(std::move(rule));
  }
  return kept;
}

}  // namespace ostrel::ui::panels
