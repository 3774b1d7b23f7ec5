// The endpoint of one tunnel run: which config.json member is read for the
// transport (HTTP/3 over UDP, HTTP/2 over TCP) and the address family, and the
// NAT64 form of the IPv4 endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip.h"
#include "common/result.h"

namespace ostrel::engine {

struct EndpointAddr {
  enum class Network : uint8_t { Udp, Tcp };
  Network network = Network::Udp;
  // IPv4-mapped literals are held as the IPv4 address they map.
  IpAddress ip;
  uint16_t port = 0;

  bool isTcp() const { return network == Network::Tcp; }
  bool isUdp() const { return network == Network::Udp; }
  // host:port, an IPv6 host in brackets.
  std::string toString() const;
  // The address in 16-byte form (IPv4 as IPv4-mapped).
  std::array<uint8_t, 16> ip16() const;
};

// The IPv6 address of ipv4 under engineNAT64Prefix.
Result<IpAddress> nat64Encode(std::string_view ipv4);

Result<EndpointAddr> SelectEndpointFromConfig(bool useHTTP2, bool useIPv6, int port);

// The two log lines of a run in HTTP/2 mode.
void LogHTTP2Endpoint(const EndpointAddr& address);

}  // namespace ostrel::engine
