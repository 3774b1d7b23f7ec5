// A local CONNECT-IP edge for tests and benchmarks: HTTP/2 over TLS 1.3 (and
// HTTP/3 over QUIC on the UDP port, edge_http3.h) with a
// certificate on a known ECDSA key, a client certificate required, extended
// CONNECT enabled. It checks the request, answers 200 with ADDRESS_ASSIGN and
// ROUTE_ADVERTISEMENT, and echoes packets or routes them through a TUN device
// of its own. Fault switches make it fail the ways the service can.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ip.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/config/keys.h"
#include "engine/connectip/capsule.h"
#include "engine/quic/quic_config.h"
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
  // HTTP/3 only:
  ProtocolViolationOnce,    // the first connection closed with PROTOCOL_VIOLATION instead of an answer
  ProtocolViolationTwice,   // the first two connections so
  NoH3Datagram,             // SETTINGS without H3_DATAGRAM
  MalformedDatagram,        // a datagram without a whole context id after the answer
  UnknownContextDatagram,   // a datagram of context id 2 after the answer
  AccessDeniedInHandshake,  // TLS alert access_denied on the client certificate
  // What a strict client refuses; NoAlpn on every side, EmptyAddressRequest
  // and FramedAnswer over HTTP/2 and nghttp3's HTTP/3, the rest on nghttp3's
  // HTTP/3 only:
  NoAlpn,               // the TLS handshake selects no application protocol
  EmptyAddressRequest,  // an ADDRESS_REQUEST without addresses after the good capsules
  FramedAnswer,         // the 200 answer carries EdgeOptions::answerHeader
  DatagramCapsules,     // packets come back as DATAGRAM capsules on the stream, not as datagrams
  HugeQuarterStreamId,  // a datagram whose quarter stream id is 2^60 after the answer
};

// The HTTP/3 server behind the UDP port: one built on the engine's own
// HTTP/3 code, or nghttp3's server, which shares none of it.
enum class Http3Side { Engine, Nghttp3 };
// Its name in a test's log.
inline void PrintTo(Http3Side side, std::ostream* os) { *os << (side == Http3Side::Engine ? "Engine" : "Nghttp3"); }

std::optional<Fault> parseFault(const std::string& name);

struct EdgeOptions {
  std::string listen = "127.0.0.1:0";
  engine::EcPrivateKey key;  // the known key (its public half goes into config.json)
  Fault fault = Fault::None;
  int resetAfter = 1;
  std::string tun;  // a TUN device name ("utun%d") instead of echoing
  Http3Side http3 = Http3Side::Engine;
  std::pair<std::string, std::string> answerHeader = {"content-length", "0"};  // for FramedAnswer
  uint64_t maxDatagramFrameSize = engine::kQuicMaxRecvUdpPayload;  // what the HTTP/3 side announces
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
  std::string lastQuicClose;  // how the last HTTP/3 connection ended, as the edge saw it
  std::optional<uint64_t> lastStreamReset;  // the error code of the client's reset of a tunnel stream
  int lastTlsAlert = -1;                    // the last TLS alert a client sent over TCP
  std::vector<std::pair<uint64_t, uint64_t>> lastClientSettings;  // as nghttp3's side read them
};

std::optional<Http3Side> parseHttp3Side(const std::string& name);

class Edge {
 public:
  static Result<std::unique_ptr<Edge>> start(EdgeOptions options);
  ~Edge();

  uint16_t port() const { return port_; }
  // The HTTP/3 side's UDP port: port() unless that number was taken.
  uint16_t udpPort() const;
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
