/*
 * Turns trimmed destination text into a routeSpec, a host when it parses as a bare address and a
 * network otherwise, and renders a routeSpec back as route(8) destination arguments.
 */
#include "daemon/route_spec.h"

#include "common/text.h"

namespace ostrel::daemon {

std::optional<routeSpec> parseRouteSpec(std::string_view text) {
  std::string_view t = trimView(text);
  if (t.empty()) return std::nullopt;
  routeSpec spec;
  spec.Raw = std::string(t);
  if (auto addr = IpAddress::parse(t)) {
    spec.Host = true;
    // Mapped forms become IPv4 here, so dstArgs gives them "-host" without "-inet6".
    spec.IP = addr->unmap();
    return spec;
  }
  auto pfx = IpPrefix::parse(t);
  if (!pfx) return std::nullopt;
  spec.Pfx = *pfx;
  return spec;
}

std::vector<std::string> routeSpec::dstArgs() const {
  if (Host) {
    if (IP.isV4()) return {"-host", IP.toString()};
    return {"-inet6", "-host", IP.toString()};
  }
  if (Pfx.address().isV4()) return {"-net", Pfx.toString()};
  return {"-inet6", "-net", Pfx.toString()};
}

}  // namespace ostrel::daemon
