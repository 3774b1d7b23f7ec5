/*
 * Reads and writes typed settings through the SettingsStore pointer. Stored text is mapped to
 * enums with fixed fallbacks, and ports are limited to 1...65535. resolvedSocksPort also writes,
 * replacing the retired port in the store. migrateIfNeeded runs every step at or above the stored
 * version in order, then records kCurrentPrefsVersion.
 */
#include "app/services/app_preferences.h"

namespace ostrel::app {

namespace {

// A stored port equal to this is rewritten in the store, not just ignored, by resolvedSocksPort.
constexpr int64_t kRetiredSocksPort = 18088;
constexpr int64_t kMaxPort = 65535;

bool isPort(int64_t v) { return v >= 1 && v <= kMaxPort; }

}  // namespace

std::string AppPreferences::textOr(const char* key, const char* fallback) const {
  std::string v = defaults_->string(key).value_or("");
  // An empty stored string is treated like an absent one.
  return v.empty() ? fallback : v;
}

std::string AppPreferences::daemonDNSMode() const { return textOr(keys::kDaemonDNSMode, "cloudflare"); }

std::string AppPreferences::daemonDNSDevice() const { return textOr(keys::kDaemonDNSDevice, "Ostrel"); }

std::string AppPreferences::nat64Prefix() const { return textOr(keys::kNAT64Prefix, "none"); }

bool AppPreferences::chinaDirect() const {
  // An absent key means true; a present key gives its stored Boolean.
  return !defaults_->contains(keys::kChinaDirect) || defaults_->boolean(keys::kChinaDirect);
}

AppLanguage AppPreferences::uiLanguage() const {
  return defaults_->string(keys::kUILanguage) == "zh" ? AppLanguage::chinese : AppLanguage::english;
}

ConnectionMode AppPreferences::connectionMode() const {
  // Unknown raw text falls back to socks, the same as absent text.
  return fromRawValue<ConnectionMode>(defaults_->string(keys::kConnectionMode).value_or("socks"))
      .value_or(ConnectionMode::socks);
}

SplitTunnelMode AppPreferences::splitTunnelMode() const {
  return defaults_->string(keys::kSplitTunnelMode) == "auto" ? SplitTunnelMode::autoSplit : SplitTunnelMode::full;
}

AppRuleTarget AppPreferences::defaultAppFallback() const {
  return defaults_->string(keys::kDefaultAppFallback) == "proxy" ? AppRuleTarget::proxy : AppRuleTarget::direct;
}

void AppPreferences::setDefaultAppFallback(AppRuleTarget target) const {
  defaults_->setString(keys::kDefaultAppFallback, std::string(rawValue(target)));
}

std::vector<AppRuleItem> AppPreferences::appRules() const {
  if (auto stored = defaults_->data(keys::kAppRulesList))
    if (auto rules = decodeAppRules(stored->bytes)) return std::move(*rules);
  return AppRuleItem::defaultPresets();
}

Result<void> AppPreferences::setAppRules(const std::vector<AppRuleItem>& rules) const {
  auto encoded = encodeAppRules(rules);
  if (!encoded) return encoded.error();
  defaults_->setData(keys::kAppRulesList, std::move(*encoded));
  return {};
}

int AppPreferences::resolvedSocksPort() const {
  // A value that fails isPort gives the default; for example, a stored 70000 gives 19999, while
  // 8080 gives 8080.
  int64_t port = defaults_->integer(keys::kSocksPort);
  if (port == kRetiredSocksPort) {
    defaults_->setInteger(keys::kSocksPort, kDefaultSocksPort);
    return kDefaultSocksPort;
  }
  return isPort(port) ? int(port) : kDefaultSocksPort;
}

int AppPreferences::resolvedHttpProxyPort() const {
  int64_t port = defaults_->integer(keys::kHTTPProxyPort);
  return isPort(port) ? int(port) : kDefaultHTTPProxyPort;
}

void AppPreferences::migrateIfNeeded() const {
  int64_t version = defaults_->integer(keys::kPrefsVersion);
  // Stores at or above the current version, later ones included, are left untouched.
  if (version >= kCurrentPrefsVersion) return;
  // Each step runs for every older version, so a version 2 store passes through all three blocks;
  // both "lan_bypass" and a missing split mode become "full".
  if (version <= 3) {
    defaults_->remove(keys::kRetiredSystemSocksProxy);
    if (defaults_->string(keys::kSplitTunnelMode) == "lan_bypass") defaults_->setString(keys::kSplitTunnelMode, "full");
    if (!defaults_->contains(keys::kSplitTunnelMode)) defaults_->setString(keys::kSplitTunnelMode, "full");
  }
  if (version <= 4) {
    if (defaults_->string(keys::kDaemonDNSMode).value_or("").empty())
      defaults_->setString(keys::kDaemonDNSMode, "cloudflare");
  }
  if (version <= 5) {
    // Data that does not decode still counts as the user's list.
    if (!defaults_->data(keys::kAppRulesList)) (void)setAppRules(AppRuleItem::defaultPresets());
    // Superseded by the final version write below when the current version is higher.
    defaults_->setInteger(keys::kPrefsVersion, 6);
  }
  // Runs for every store below the current version and resets the preference to false whatever was
  // stored.
  defaults_->setBool(keys::kPreferHTTP2, false);
  defaults_->setInteger(keys::kPrefsVersion, kCurrentPrefsVersion);
}

}  // namespace ostrel::app
