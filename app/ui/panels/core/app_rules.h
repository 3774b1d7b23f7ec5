// The rule list's operations, apart from any view: which rule an
// application has, the search over a list, and the edits the rules panel
// makes. Every function is pure and returns the new list.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/app_catalogue.h"
#include "app/services/app_rule_item.h"

namespace ostrel::ui::panels {

using app::AppRuleItem;
using app::AppRuleTarget;

// A catalogue entry as an item of the lists: enabled, target proxy, a new id.
AppRuleItem itemFromBundle(const app::AppBundleInfo& info);
app::AppBundleInfo bundleOf(const AppRuleItem& item);

// Same bundle identifier (when the item has one) or same path (when it has one).
bool matches(const AppRuleItem& item, const AppRuleItem& rule);
// The position of the item's first matching rule.
std::optional<size_t> findRule(const std::vector<AppRuleItem>& rules, const AppRuleItem& item);

// Entries whose lower-cased name, bundle identifier or executable name holds
// the lower-cased query; a query of only blanks keeps everything.
std::vector<AppRuleItem> filtered(const std::vector<AppRuleItem>& items, const std::string& query);

// The item's first rule gets the target and is switched on; an item without
// one is appended with them.
std::vector<AppRuleItem> withRule(std::vector<AppRuleItem> rules, const AppRuleItem& item, AppRuleTarget target);
// Nothing when the item has no rule.
std::optional<std::vector<AppRuleItem>> withTarget(std::vector<AppRuleItem> rules, const AppRuleItem& item,
                                                   AppRuleTarget target);
std::optional<std::vector<AppRuleItem>> withEnabled(std::vector<AppRuleItem> rules, const AppRuleItem& item,
                                                    bool isEnabled);
// Drops every rule the item matches and every rule with its id.
std::vector<AppRuleItem> withoutRulesOf(std::vector<AppRuleItem> rules, const AppRuleItem& item);
// Drops the rules shown at these rows of the search's view of the list.
std::vector<AppRuleItem> withoutShownRows(std::vector<AppRuleItem> rules, const std::string& query,
                                          const std::set<size_t>& rows);

}  // namespace ostrel::ui::panels
