// Typed access to the app's settings with their fixed fallbacks, the rule
// list, the two local proxy ports and the one-way migration ladder. No cache:
// every getter reads the store when it is called.
#pragma once

#include <string>
#include <vector>

#include "app/services/app_rule_item.h"
#include "app/services/model_enums.h"
#include "app/services/settings_store.h"

namespace ostrel::app {

// The settings keys; those without a getter are read by their readers.
namespace keys {
inline constexpr const char* kPrefsVersion = "ostrel_prefs_version";
inline constexpr const char* kConnectionMode = "connection_mode";
inline constexpr const char* kSplitTunnelMode = "split_tunnel_mode";
inline constexpr const char* kPreferHTTP2 = "vadro_prefer_http2";
inline constexpr const char* kDaemonDNSMode = "daemon_dns_mode";
inline constexpr const char* kDaemonDNSProfile = "daemon_dns_profile";
inline constexpr const char* kDaemonDNSDevice = "daemon_dns_device";
inline constexpr const char* kDaemonDNSCustom = "daemon_dns_custom";
inline constexpr const char* kNAT64Prefix = "nat64_prefix";
inline constexpr const char* kChinaDirect = "china_direct";
inline constexpr const char* kSocksPort = "socks_port";
inline constexpr const char* kHTTPProxyPort = "http_proxy_port";
inline constexpr const char* kUILanguage = "ui_language";
inline constexpr const char* kUITheme = "ostrel_ui_theme";
inline constexpr const char* kDefaultAppFallback = "default_app_fallback";
inline constexpr const char* kAppRulesList = "app_rules_list";
inline constexpr const char* kRetiredSystemSocksProxy = "set_system_socks_proxy";
}  // namespace keys

inline constexpr int kDefaultSocksPort = 19999;
inline constexpr int kDefaultHTTPProxyPort = 19998;
inline constexpr int kCurrentPrefsVersion = 7;

class AppPreferences {
 public:
  explicit AppPreferences(SettingsStore& store = standardSettings()) : defaults_(&store) {}

  SettingsStore& defaults() const { return *defaults_; }

  std::string daemonDNSMode() const;    // "cloudflare" when absent or empty; else as stored
  std::string daemonDNSDevice() const;  // "Ostrel" when absent or empty
  std::string nat64Prefix() const;      // "none" when absent or empty
  bool chinaDirect() const;             // true only when absent
  AppLanguage uiLanguage() const;       // chinese only for exactly "zh"
  ConnectionMode connectionMode() const;
  SplitTunnelMode splitTunnelMode() const;   // auto only for exactly "auto"
  AppRuleTarget defaultAppFallback() const;  // proxy only for exactly "proxy"
  void setDefaultAppFallback(AppRuleTarget target) const;

  // The stored list, or the presets when there is none or it does not decode
  // (nothing is written back).
  std::vector<AppRuleItem> appRules() const;
  // Stores the whole list; a list that cannot be encoded leaves the old one
  // and says why.
  Result<void> setAppRules(const std::vector<AppRuleItem>& rules) const;

  // "socks_port": a stored 18088 is rewritten to 19999; a value outside
  // 1...65535 (or none) gives 19999 and leaves the store alone.
  int resolvedSocksPort() const;
  // "http_proxy_port": a value outside 1...65535 (or none) gives 19998.
  int resolvedHttpProxyPort() const;

  // Brings an older store up to version 7; later versions are left alone.
  void migrateIfNeeded() const;

 private:
  std::string textOr(const char* key, const char* fallback) const;

  SettingsStore* defaults_;
};

}  // namespace ostrel::app
