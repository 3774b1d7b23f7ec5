// One per-application rule: which application, and whether its traffic goes
// through the proxy or directly. The settings keep the list as a JSON array.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/services/model_enums.h"
#include "app/services/uuid.h"
#include "common/result.h"

namespace ostrel::app {

struct AppRuleItem {
  Uuid id = Uuid::random();
  std::string name;
  std::string bundleId;
  std::string executableName;
  std::string appPath;  // the .app bundle
  bool isEnabled = true;
  AppRuleTarget target = AppRuleTarget::proxy;

  bool operator==(const AppRuleItem&) const = default;

  // The seven built-in rules; their ids are drawn once per process.
  static const std::vector<AppRuleItem>& defaultPresets();
};

// A JSON array of rules. Only "name" is required; a missing or null key takes
// its default (a new id, empty texts, enabled, proxy); a value of the wrong
// type, an invalid id or an unknown target fails the whole list.
Result<std::vector<AppRuleItem>> decodeAppRules(std::string_view json);
// Compact JSON with all seven keys per rule; fails only on text that is not
// valid UTF-8, naming the rule and the field.
Result<std::string> encodeAppRules(const std::vector<AppRuleItem>& rules);

}  // namespace ostrel::app
