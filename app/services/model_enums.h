// The model enumerations that the settings hold by raw value, and the
// connection phase the views title. Each type lists its cases in order
// (allCases<T>), names each case's raw value (rawValue) and is found from a
// text by exact, case-sensitive comparison (fromRawValue<T>).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/service.h"

namespace ostrel::app {

// The public NAT64 gateway in Fremont (operated by ZTVI): its /96 prefix is the
// raw value of NAT64Gateway::usFremont, the value stored under "nat64_prefix"
// and that gateway's key in the latency maps.
inline constexpr std::string_view fremontNAT64Prefix = service::kFremontNAT64Prefix;
inline constexpr std::string_view kFremontGatewayOperator = "ZTVI";

enum class ConnectionMode { socks, globalTun, realTun };
enum class SplitTunnelMode { full, autoSplit };
enum class DaemonDNSModeOption { off, cloudflare, adguard, nextdns, custom };
enum class NAT64Gateway { direct, usFremont };
enum class AppTheme { system, light, dark };
enum class AppRuleTarget { proxy, direct };
enum class AppLanguage { english, chinese };
// The controller's connection phase.
enum class WarpPhase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };

template <class T>
struct EnumCases;

template <>
struct EnumCases<ConnectionMode> {
  static constexpr std::array all{ConnectionMode::socks, ConnectionMode::globalTun, ConnectionMode::realTun};
};
template <>
struct EnumCases<SplitTunnelMode> {
  static constexpr std::array all{SplitTunnelMode::full, SplitTunnelMode::autoSplit};
};
template <>
struct EnumCases<DaemonDNSModeOption> {
  static constexpr std::array all{DaemonDNSModeOption::off, DaemonDNSModeOption::cloudflare,
                                  DaemonDNSModeOption::adguard, DaemonDNSModeOption::nextdns,
                                  DaemonDNSModeOption::custom};
};
template <>
struct EnumCases<NAT64Gateway> {
  static constexpr std::array all{NAT64Gateway::direct, NAT64Gateway::usFremont};
};
template <>
struct EnumCases<AppTheme> {
  static constexpr std::array all{AppTheme::system, AppTheme::light, AppTheme::dark};
};
template <>
struct EnumCases<AppRuleTarget> {
  static constexpr std::array all{AppRuleTarget::proxy, AppRuleTarget::direct};
};
template <>
struct EnumCases<AppLanguage> {
  static constexpr std::array all{AppLanguage::english, AppLanguage::chinese};
};

template <class T>
constexpr const auto& allCases() {
  return EnumCases<T>::all;
}

std::string_view rawValue(ConnectionMode v);
std::string_view rawValue(SplitTunnelMode v);
std::string_view rawValue(DaemonDNSModeOption v);
std::string_view rawValue(NAT64Gateway v);
std::string_view rawValue(AppTheme v);
std::string_view rawValue(AppRuleTarget v);
std::string_view rawValue(AppLanguage v);

// The case whose raw value equals text exactly, or nothing.
template <class T>
std::optional<T> fromRawValue(std::string_view text) {
  for (T v : allCases<T>())
    if (rawValue(v) == text) return v;
  return std::nullopt;
}

// The gateway whose prefix equals the text, else direct.
NAT64Gateway nat64GatewayFrom(std::string_view prefix);
// Card title and caption of a gateway.
std::string title(NAT64Gateway gateway, AppLanguage language);
std::string subtitle(NAT64Gateway gateway, AppLanguage language);

}  // namespace ostrel::app
