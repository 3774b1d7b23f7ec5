// The rule list's operations: matching, the search and the edits.
#include "app/ui/panels/core/app_rules.h"

#include <gtest/gtest.h>

namespace ostrel::ui::panels {
namespace {

// Builds a rule with the given identifying fields; every other field, the id included, keeps
// AppRuleItem's default.
AppRuleItem item(std::string name, std::string bundleId, std::string path, std::string exe = "") {
  AppRuleItem i;
  i.name = std::move(name);
  i.bundleId = std::move(bundleId);
  i.appPath = std::move(path);
  i.executableName = std::move(exe);
  return i;
}

// Just the names in order, so test expectations read as lists of names.
std::vector<std::string> names(const std::vector<AppRuleItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// A shared non-empty bundle identifier or a shared non-empty path is enough to match; two items
// with both fields empty never match, and bundle identifiers compare case-sensitively.
TEST(AppRules, MatchingIsByBundleIdOrPathAndNeverByEmptyFields) {
  struct Case {
    AppRuleItem x, rule;
    bool matches;
  } cases[] = {
      {item("A", "com.a", "/A.app"), item("Other", "com.a", "/elsewhere"), true},
      {item("A", "", "/A.app"), item("A", "", "/A.app"), true},
      {item("A", "", "/A.app"), item("A", "com.a", "/B.app"), false},
      {item("A", "", ""), item("A", "", ""), false},
      {item("A", "com.a", ""), item("A", "COM.A", ""), false},
      {item("A", "com.x", "/A.app"), item("B", "com.y", "/A.app"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.x, c.rule), c.matches) << c.x.bundleId << " " << c.x.appPath;
}

// The query is matched case-insensitively against name, bundle identifier and executable; a query
// that is only whitespace keeps everything, but a query with text keeps its blanks.
TEST(AppRules, SearchCoversNameBundleIdAndExecutableInAnyCase) {
  std::vector<AppRuleItem> items{item("Google Chrome", "com.google.Chrome", "/Applications/Chrome.app", "Chrome"),
                                 item("Safari", "com.apple.Safari", "/Applications/Safari.app", "Safari"),
                                 item("Code", "", "/Applications/Code.app", "Electron")};
  struct Case {
    std::string query;
    std::vector<std::string> kept;
  } cases[] = {
      {"", {"Google Chrome", "Safari", "Code"}},
      {"  \n\t", {"Google Chrome", "Safari", "Code"}},
      {"SAFARI", {"Safari"}},
      {"com.google", {"Google Chrome"}},
      {"electron", {"Code"}},
      {" chrome", {"Google Chrome"}},  // the blank is part of the needle
      {" safari", {}},
      {"applications", {}},  // the path is not searched
  };
  for (const auto& c : cases) EXPECT_EQ(names(filtered(items, c.query)), c.kept) << "'" << c.query << "'";
}

// The rule list holds a disabled proxy rule and a second rule for the same bundle identifier.
TEST(AppRules, SettingARuleRetargetsAndSwitchesOnTheFirstMatchOrAppends) {
  AppRuleItem off = item("A", "com.a", "/A.app");
  off.isEnabled = false;
  off.target = AppRuleTarget::proxy;
  AppRuleItem second = item("A again", "com.a", "/A2.app");
  std::vector<AppRuleItem> rules{off, second};

  // Only the first matching rule takes the new target and is enabled; its name and id stay its own
  // and the second match is left as it was.
  auto changed = withRule(rules, item("A from catalogue", "com.a", "/other"), AppRuleTarget::direct);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].target, AppRuleTarget::direct);
  EXPECT_TRUE(changed[0].isEnabled);
  EXPECT_EQ(changed[0].name, "A");  // the rule keeps its own fields
  EXPECT_EQ(changed[0].id, off.id);
  EXPECT_EQ(changed[1], second);

  AppRuleItem fresh = item("B", "com.b", "/B.app");
  fresh.isEnabled = false;
  // With no match the item is appended, enabled even though it was passed disabled, and with its
  // own id.
  auto appended = withRule(rules, fresh, AppRuleTarget::proxy);
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[2].id, fresh.id);
  EXPECT_TRUE(appended[2].isEnabled);
}

TEST(AppRules, RetargetAndSwitchActOnlyOnAnExistingRule) {
  AppRuleItem off = item("A", "com.a", "/A.app");
  off.isEnabled = false;
  std::vector<AppRuleItem> rules{off};
  // withTarget and withEnabled return no list when nothing matches, so callers can skip storing
  // and messages.
  auto retargeted = withTarget(rules, off, AppRuleTarget::direct);
  ASSERT_TRUE(retargeted);
  EXPECT_EQ((*retargeted)[0].target, AppRuleTarget::direct);
  EXPECT_FALSE((*retargeted)[0].isEnabled);
  EXPECT_FALSE(withTarget(rules, item("B", "com.b", "/B.app"), AppRuleTarget::direct));
  EXPECT_FALSE(withEnabled(rules, item("B", "com.b", "/B.app"), true));
  EXPECT_TRUE((*withEnabled(rules, off, true))[0].isEnabled);
}

// Removal drops a1 by bundle identifier and path, a2 by path alone and c because the probe carries
// c's id, keeping B in place.
TEST(AppRules, RemovingDropsEveryMatchAndTheSameIdKeepingTheOrder) {
  AppRuleItem a1 = item("A", "com.a", "/A.app"), b = item("B", "com.b", "/B.app"), a2 = item("A2", "", "/A.app"),
              c = item("C", "com.c", "/C.app");
  AppRuleItem probe = item("A", "com.a", "/A.app");
  probe.id = c.id;
  EXPECT_EQ(names(withoutRulesOf({a1, b, a2, c}, probe)), std::vector<std::string>{"B"});
}

TEST(AppRules, DeletingShownRowsUnderASearchLeavesHiddenRules) {
  std::vector<AppRuleItem> rules{item("Chrome", "com.google.Chrome", "/C.app"), item("Safari", "com.apple.Safari", "/S.app"),
                                 item("Chromium", "org.chromium", "/Cr.app"), item("Slack", "com.slack", "/Sl.app")};
  // Row indices count within the filtered list: under "chrom" row 1 is Chromium, under an empty
  // query rows 0 and 3 are Chrome and Slack, and an out-of-range row removes nothing.
  EXPECT_EQ(names(withoutShownRows(rules, "chrom", {1})), (std::vector<std::string>{"Chrome", "Safari", "Slack"}));
  EXPECT_EQ(names(withoutShownRows(rules, "", {0, 3})), (std::vector<std::string>{"Safari", "Chromium"}));
  EXPECT_EQ(names(withoutShownRows(rules, "chrom", {7})).size(), 4u);
}

}  // namespace
}  // namespace ostrel::ui::panels
