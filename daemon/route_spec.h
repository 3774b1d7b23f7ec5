// Route destinations as the route(8) command lines take them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"

namespace ostrel::daemon {

struct routeSpec {
  std::string Raw;   // the text, trimmed
  IpPrefix Pfx;      // the network when !Host; its address as written, not masked
  bool Host = false;
  IpAddress IP;      // the address when Host

  bool isV6() const { return Host ? IP.isV6() : Pfx.address().isV6(); }
  // The destination part of a route(8) command: "-host A", "-inet6 -host A",
  // "-net A/N", "-inet6 -net P/N".
  std::vector<std::string> dstArgs() const;
};

// An address (IPv4-mapped forms become IPv4) or address/bits; nothing else.
std::optional<routeSpec> parseRouteSpec(std::string_view text);

// A network of no bits (0.0.0.0/0, ::/0, or any address with /0): route(8)
// takes it for the machine's own default route.
inline bool isDefaultRoute(const routeSpec& spec) { return !spec.Host && spec.Pfx.bits() == 0; }

}  // namespace ostrel::daemon
