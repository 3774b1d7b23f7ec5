/*
 * Converts rule lists to and from the JSON array kept in the settings, using nlohmann::json.
 * decodeAppRules parses the text and hands each element to decodeItem. decodeItem starts from a
 * default rule and overwrites only the fields that are present and not null. The first bad element
 * fails the whole list, naming its index. encodeAppRules checks every text field for valid UTF-8
 * before building the array, and defaultPresets builds its list once per process.
 */
#include "app/services/app_rule_item.h"

#include <nlohmann/json.hpp>

#include "common/json_errors.h"
#include "common/json_parse.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

using nlohmann::json;

// The field's value when the key is present and not null.
const json* present(const json& object, const char* key) {
  auto it = object.find(key);
  // A null value counts as absent, so {"bundleId": null} keeps the default empty text.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<void> takeText(const json& object, const char* key, std::string& out) {
  const json* v = present(object, key);
  if (!v) return {};
  // The error names the key; decodeItem prefixes it with the rule index.
  if (!v->is_string()) return Error(std::string("\"") + key + "\" is not a string");
  out = v->get<std::string>();
  return {};
}

Result<AppRuleItem> decodeItem(const json& j, size_t index) {
  // For example, element 2 with a numeric name fails as: app rule 2: "name" is not a string.
  auto fail = [index](const std::string& why) { return Error("app rule " + std::to_string(index) + ": " + why); };
  if (!j.is_object()) return fail("not an object");
  AppRuleItem item;
  auto name = j.find("name");
  // name is looked up with find, not present, so a null name is not treated as absent and fails as
  // not a string.
  if (name == j.end()) return fail("\"name\" is missing");
  if (!name->is_string()) return fail("\"name\" is not a string");
  item.name = name->get<std::string>();
  if (const json* id = present(j, "id")) {
    // A non-string id and a string that does not parse as a UUID give the same error; an absent id
    // keeps the random one from the default rule.
    auto parsed = id->is_string() ? Uuid::parse(id->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) return fail("\"id\" is not a UUID");
    item.id = *parsed;
  }
  // The three optional text fields share one loop through pointers into item.
  for (auto [key, field] : {std::pair{"bundleId", &item.bundleId}, std::pair{"executableName", &item.executableName},
                            std::pair{"appPath", &item.appPath}})
    if (auto taken = takeText(j, key, *field); !taken) return fail(taken.error().message());
  if (const json* enabled = present(j, "isEnabled")) {
    if (!enabled->is_boolean()) return fail("\"isEnabled\" is not a Boolean");
    item.isEnabled = enabled->get<bool>();
  }
  if (const json* target = present(j, "target")) {
    // Only text that fromRawValue accepts passes; a non-string value is rejected the same way.
    auto parsed =
        target->is_string() ? fromRawValue<AppRuleTarget>(target->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) return fail("\"target\" is not proxy or direct");
    item.target = *parsed;
  }
  return item;
}

AppRuleItem preset(const char* name, const char* bundleId, const char* executable, const char* path) {
  AppRuleItem item;
  item.name = name;
  item.bundleId = bundleId;
  item.executableName = executable;
  item.appPath = path;
  return item;
}

}  // namespace

const std::vector<AppRuleItem>& AppRuleItem::defaultPresets() {
  // A function-local static built on the first call. Its ids are random, so the presets compare
  // equal within one process but differ in id between runs.
  static const std::vector<AppRuleItem> presets{
      preset("Google Chrome", "com.google.Chrome", "Google Chrome", "/Applications/Google Chrome.app"),
      preset("Cursor", "com.todesktop.230313mzl4w4u92", "Cursor", "/Applications/Cursor.app"),
      preset("Telegram", "ru.keepcoder.Telegram", "Telegram", "/Applications/Telegram.app"),
      preset("Discord", "com.hnc.Discord", "Discord", "/Applications/Discord.app"),
      preset("Visual Studio Code", "com.microsoft.VSCode", "Code", "/Applications/Visual Studio Code.app"),
      preset("Slack", "com.tinyspeck.slackmacgap", "Slack", "/Applications/Slack.app"),
      preset("Twitter / X", "com.twitter.twitter-mac", "Twitter", "/Applications/Twitter.app"),
  };
  return presets;
}

Result<std::vector<AppRuleItem>> decodeAppRules(std::string_view text) {
  auto parsed = parseJson(text);
  // A parse failure keeps its message, wrapped with the "app rules: " prefix.
  if (!parsed) return parsed.error().wrap("app rules: ");
  const json& j = *parsed;
  if (!j.is_array()) return Error("app rules: not an array");
  std::vector<AppRuleItem> rules;
  rules.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    auto item = decodeItem(j[i], i);
    if (!item) return item.error();
    rules.push_back(std::move(*item));
  }
  return rules;
}

Result<std::string> encodeAppRules(const std::vector<AppRuleItem>& rules) {
  json list = json::array();
  for (size_t i = 0; i < rules.size(); ++i) {
    const AppRuleItem& r = rules[i];
    for (auto [key, field] : {std::pair{"name", &r.name}, std::pair{"bundleId", &r.bundleId},
                              std::pair{"executableName", &r.executableName}, std::pair{"appPath", &r.appPath}})
      if (!isValidUtf8(*field))
        return Error("app rule " + std::to_string(i) + ": \"" + key + "\" is not valid UTF-8");
    list.push_back({{"id", r.id.text()},
                    {"name", r.name},
                    {"bundleId", r.bundleId},
                    {"executableName", r.executableName},
                    {"appPath", r.appPath},
                    {"isEnabled", r.isEnabled},
                    {"target", rawValue(r.target)}});
  }
  // Any json exception from dump becomes an error value instead of propagating.
  try {
    return list.dump();
  } catch (const json::exception& e) {
    return Error("app rules: " + positionOnlyJsonError(e));
  }
}

}  // namespace ostrel::app
