/*
 * Maps each model enumeration to the raw text kept in the settings, and gives the gateway its
 * display texts. Every switch names all cases. The return after a switch serves only a value
 * outside the enumeration, and gives a default case's text. Reading back goes through
 * fromRawValue, which compares against these exact texts, so changing one leaves values already
 * stored under the old text unmatched.
 */
#include "app/services/model_enums.h"

namespace ostrel::app {

std::string_view rawValue(ConnectionMode v) {
  switch (v) {
    case ConnectionMode::socks: return "socks";
    case ConnectionMode::globalTun: return "global_tun";
    case ConnectionMode::realTun: return "real_tun";
  }
  return "socks";
}

// Two-case enumerations compare against one case, so any other value gets the second text.
std::string_view rawValue(SplitTunnelMode v) { return v == SplitTunnelMode::autoSplit ? "auto" : "full"; }

std::string_view rawValue(DaemonDNSModeOption v) {
  switch (v) {
    case DaemonDNSModeOption::off: return "off";
    case DaemonDNSModeOption::cloudflare: return "cloudflare";
    case DaemonDNSModeOption::adguard: return "adguard";
    case DaemonDNSModeOption::nextdns: return "nextdns";
    case DaemonDNSModeOption::custom: return "custom";
  }
  return "cloudflare";
}

// The raw value of direct is "none", so a stored "none" reads back as direct.
std::string_view rawValue(NAT64Gateway v) { return v == NAT64Gateway::usFremont ? fremontNAT64Prefix : "none"; }

std::string_view rawValue(AppTheme v) {
  switch (v) {
    case AppTheme::system: return "system";
    case AppTheme::light: return "light";
    case AppTheme::dark: return "dark";
  }
  return "system";
}

std::string_view rawValue(AppRuleTarget v) { return v == AppRuleTarget::proxy ? "proxy" : "direct"; }

std::string_view rawValue(AppLanguage v) { return v == AppLanguage::chinese ? "zh" : "en"; }

NAT64Gateway nat64GatewayFrom(std::string_view prefix) {
  // Any text that matches no raw value, including an empty one, also gives direct.
  return fromRawValue<NAT64Gateway>(prefix).value_or(NAT64Gateway::direct);
}

std::string title(NAT64Gateway gateway, AppLanguage language) {
  bool zh = language == AppLanguage::chinese;
  // Every gateway other than direct gets the Fremont texts.
  if (gateway == NAT64Gateway::direct) return zh ? "直连 Anycast" : "Direct Anycast";
  return zh ? "美国 (Fremont)" : "United States (Fremont)";
}

std::string subtitle(NAT64Gateway gateway, AppLanguage language) {
  bool zh = language == AppLanguage::chinese;
  if (gateway == NAT64Gateway::direct)
    return zh ? "直连 Cloudflare Anycast · 延迟最低 · 出口取决于路由 · 可观看视频"
              : "Direct Cloudflare Anycast · Lowest Latency · Route-Dependent Exit · Great for video";
  return std::string(kFremontGatewayOperator) + (zh ? " · 默认 · DFW · 可用 Gemini / Antigravity · 不要看视频"
                                                    : " · Default · DFW · Use Gemini / Antigravity · Not for video");
}

}  // namespace ostrel::app
