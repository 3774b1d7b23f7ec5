// A local CONNECT-IP edge for tests and benchmarks: HTTP/2 over TLS 1.3 with a
// certificate on a known ECDSA key, a client certificate required, extended
// CONNECT enabled. It checks the request, answers 200 with ADDRESS_ASSIGN and
// ROUTE_ADVERTISEMENT, and echoes packets or routes them through a TUN device
// of its own. Fault switches make it fail the ways the service can.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ip.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/config/keys.h"
#include "engine/connectip/capsule.h"
#include "tests/peers/edge/edge_request.h"

namespace ostrel::edge {

enum class Fault {
  None,
  Forbidden,         // answers 403
  NoContent,         // answers 204
  AccessDenied,      // TLS alert access_denied after the handshake
  OtherKey,          // certificate on another key than the known one
  ExpiredCert,       // expired certificate on the known key
  MalformedCapsule,  // an ADDRESS_ASSIGN with IP version 5 after the good ones
  ResetMidStream,    // RST_STREAM after resetAfter packets
};

std::optional<Fault> parseFault(const std::string& name);

struct EdgeOptions {
  std::string listen = "127.0.0.1:0";
  engine::EcPrivateKey key;  // the known key (its public half goes into config.json)
  Fault fault = Fault::None;
  int resetAfter = 1;
  std::string tun;  // a TUN device name ("utun%d") instead of echoing
  std::vector<engine::connectip::AssignedAddress> assign = {
      {0, *IpPrefix::parse("172.16.0.2/32")}, {0, *IpPrefix::parse("2606:4700:110:8a36:df92:102a:9602:fa18/128")}};
  std::vector<engine::connectip::IpRoute> routes = {
      {*IpAddress::parse("0.0.0.0"), *IpAddress::parse("255.255.255.255"), 0},
      {*IpAddress::parse("::"), *IpAddress::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}};
};

struct EdgeStats {
  int connections = 0;  // TLS handshakes completed
  int tunnels = 0;      // requests answered 200
  Headers lastRequest;
  std::string lastRequestError;
  engine::Bytes lastClientKey;  // SPKI of the client certificate's key
  uint64_t packetsIn = 0, packetsOut = 0;
};

class Edge {
 public:
  static Result<std::unique_ptr<Edge>> start(EdgeOptions options);
  ~Edge();

  uint16_t port() const { return port_; }
  std::string address() const;  // host:port
  std::string tunName() const;
  EdgeStats stats() const;
  // Stops accepting, ends every connection and waits for them.
  void stop();

  struct Impl;

 private:
  Edge() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace ostrel::edge
