// The service's trace page as the app reads it: plain "key=value" lines that
// name the public address the service saw, the exit's location, the site that
// answered and whether the request came through WARP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

struct TraceProbe {
  bool fetched = false;  // a page was fetched and named a non-empty address
  std::string ip;
  std::string loc;
  std::string colo;
  std::string warp;
  std::optional<std::string> error;  // why the probe failed; absent on success

  // The connect flows test ok(), the health monitor healthy(); same rule.
  bool ok() const;
  bool healthy() const { return ok(); }

  static TraceProbe failure(std::string error);

  bool operator==(const TraceProbe&) const = default;
};

inline constexpr const char* kEmptyTraceIPError = "empty exit ip from cdn-cgi/trace";

// Reads "ip", "loc", "colo" and "warp" (a later line replaces an earlier one);
// a page without a non-empty "ip" is a failure.
TraceProbe parseTrace(std::string_view text);

}  // namespace ostrel::app
