/*
 * Picks the server address for one tunnel run from appConfig, based on transport and address
 * family, and renders it for logs. HTTP/2 reads the h2 members and connects over TCP; when
 * endpoint_h2_v4 is empty it falls back to a built-in IPv4 default. HTTP/3 reads endpoint_v4 or
 * endpoint_v6 and connects over UDP. When endpoint_v6 lies under the service prefix, the IPv4
 * endpoint is sent through engineNAT64Prefix instead, so that prefix must be set before a run
 * selects its endpoint.
 */
#include "engine/config/endpoint.h"

#include <fmt/format.h>

#include <cstring>

#include "common/service.h"
#include "common/text.h"
#include "engine/config/config.h"
#include "engine/config/engine_log.h"

namespace ostrel::engine {

std::string EndpointAddr::toString() const {
  std::string host = ip.toString();
  // Brackets keep the port's colon apart from the address's own colons, as in "[2001:db8::1]:443".
  if (ip.isV6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::array<uint8_t, 16> EndpointAddr::ip16() const {
  std::array<uint8_t, 16> out{};
  if (ip.isV4()) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.bytes(), 4);
  } else {
    std::memcpy(out.data(), ip.bytes(), 16);
  }
  return out;
}

Result<IpAddress> nat64Encode(std::string_view ipv4) {
  auto parsed = IpAddress::parse(ipv4);
  if (!parsed || !parsed->unmap().isV4()) return Error("invalid IPv4 " + goQuote(ipv4));
  uint32_t v = parsed->unmap().v4HostOrder();
  std::string text = fmt::format("{}{:x}:{:x}", engineNAT64Prefix, v >> 16, v & 0xffff);
  auto v6 = IpAddress::parse(text);
  // The re-parse catches a prefix that is empty or malformed, because then the joined text is not
  // an IPv6 literal.
  if (!v6 || !v6->isV6()) return Error("invalid NAT64 address " + goQuote(text));
  return *v6;
}

namespace {

Result<EndpointAddr> literal(std::string_view value, EndpointAddr::Network network, int port) {
  auto ip = IpAddress::parse(value);
  // The empty message is never shown, because each caller replaces it with one that names the
  // config member.
  if (!ip) return Error("");
  return EndpointAddr{network, ip->unmap(), static_cast<uint16_t>(port)};
}

}  // namespace

Result<EndpointAddr> SelectEndpointFromConfig(bool useHTTP2, bool useIPv6, int port) {
  const Config& c = appConfig;
  const std::string docs = service::kDocumentationURL;
  if (useHTTP2) {
    auto tcp = EndpointAddr::Network::Tcp;
    if (useIPv6) {
      if (c.EndpointH2V6.empty())
        return Error("--http2 with --ipv6 requires config endpoint_h2_v6 to be set; see " + docs);
      auto ep = literal(c.EndpointH2V6, tcp, port);
      if (!ep) return Error("invalid endpoint_h2_v6 value " + goQuote(c.EndpointH2V6) + "; see " + docs);
      return ep;
    }
    // Only the HTTP/2 IPv4 member has a default; an empty endpoint_h2_v6 is an error above.
    std::string value = c.EndpointH2V4.empty() ? service::kHTTP2EndpointV4 : c.EndpointH2V4;
    auto ep = literal(value, tcp, port);
    if (!ep) return Error("invalid endpoint_h2_v4 value " + goQuote(value) + "; see " + docs);
    return ep;
  }
  auto udp = EndpointAddr::Network::Udp;
  if (useIPv6) {
    if (c.EndpointV6.starts_with(service::kServiceIPv6Prefix)) {
      // If NAT64 encoding fails, the endpoint_v6 literal is used as given and the run does not
      // fail.
      if (auto mapped = nat64Encode(c.EndpointV4)) return EndpointAddr{udp, *mapped, static_cast<uint16_t>(port)};
    }
    auto ep = literal(c.EndpointV6, udp, port);
    if (!ep) return Error("invalid endpoint_v6 value " + goQuote(c.EndpointV6));
    return ep;
  }
  auto ep = literal(c.EndpointV4, udp, port);
  if (!ep) return Error("invalid endpoint_v4 value " + goQuote(c.EndpointV4));
  return ep;
}

void LogHTTP2Endpoint(const EndpointAddr& address) {
  logf("HTTP/2 mode enabled. See {}", service::kDocumentationURL);
  logf("Using HTTP/2 endpoint {}", address.toString());
}

}  // namespace ostrel::engine
