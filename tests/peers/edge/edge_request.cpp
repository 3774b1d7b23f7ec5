/*
 * Checks the header list of a CONNECT-IP request against fixed rules and returns the first rule
 * broken as readable text, or nothing when all hold.
 */
#include "tests/peers/edge/edge_request.h"

#include <cctype>

namespace ostrel::edge {

// Returns the value of the first header with that name, so an absent header and an empty value
// both give "".
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

std::optional<std::string> checkConnectRequest(const Headers& headers, Transport transport) {
  for (const auto& [n, v] : headers) {
    // Name case and the user-agent ban are checked over every header before any value is looked
    // at.
    for (char c : n)
      if (std::isupper(static_cast<unsigned char>(c))) return "header name not in lower case: " + n;
    if (n == "user-agent") return "unexpected user-agent header";
  }
  auto expect = [&](std::string_view name, std::string_view want) -> std::optional<std::string> {
    auto got = headerValue(headers, name);
    if (got != want) return std::string(name) + " is \"" + got + "\", want \"" + std::string(want) + "\"";
    return std::nullopt;
  };
  const bool h2 = transport == Transport::Http2;
  // All four expect calls run when the list is built; the loop then returns the first mismatch in
  // this order.
  for (auto check : {expect(":method", "CONNECT"), expect(":protocol", h2 ? "connect-ip" : "cf-connect-ip"),
                     expect(":scheme", "https"), expect("capsule-protocol", "?1")})
    if (check) return check;
  if (headerValue(headers, ":authority").empty()) return "missing :authority";
  if (headerValue(headers, ":path").empty()) return "missing :path";
  if (h2) {
    if (auto check = expect("cf-connect-proto", "cf-connect-ip")) return check;
    if (auto check = expect("pq-enabled", "false")) return check;
  }
  return std::nullopt;
}

}  // namespace ostrel::edge
