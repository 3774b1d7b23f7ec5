// The edge's HTTP/3 side: a QUIC listener on the UDP port of the same number
// as the TCP one where it is free, with the same certificate and client
// certificate requirement, HTTP/3 SETTINGS with H3_DATAGRAM and extended
// CONNECT, and the same request check, answers, capsules and packet handling
// as over HTTP/2; IP packets travel as HTTP datagrams. One thread serves
// every connection. Faults of its own: PROTOCOL_VIOLATION instead of an
// answer (for the first one or two connections), SETTINGS without
// H3_DATAGRAM, a malformed or unknown-context datagram after the answer,
// and access denied during the handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <gnutls/gnutls.h>

#include "common/result.h"
#include "engine/quic/quic_listener.h"
#include "tests/peers/edge/edge.h"
#include "tests/peers/edge/edge_packets.h"

namespace ostrel::edge {

// What the HTTP/3 side shares with the rest of the edge; mu guards stats.
struct EdgeShared {
  const EdgeOptions& options;
  std::mutex& mu;
  EdgeStats& stats;
  EdgeTun* tun;  // null: packets are echoed
};

// What both HTTP/3 sides share: a QUIC listener on host at the TCP port's
// number where it is free (another one otherwise), presenting credentials
// (which must outlive it), requiring a client certificate whose key goes into
// the stats, and failing the handshake as the fault says.
Result<std::unique_ptr<engine::QuicListener>> listenQuic(EdgeShared shared, const std::string& host, uint16_t port,
                                                         gnutls_certificate_credentials_t credentials,
                                                         engine::QuicListener::Accept accept);

class Http3Edge {
 public:
  // credentials must outlive the edge.
  static Result<std::unique_ptr<Http3Edge>> start(EdgeShared shared, const std::string& host, uint16_t port,
                                                  gnutls_certificate_credentials_t credentials);
  // Closes every connection (H3_NO_ERROR) and stops the listener.
  ~Http3Edge();

  uint16_t port() const { return listener_->address().port; }
  // A packet from the edge's TUN device for the newest tunnel, if any.
  void fromTun(std::span<const uint8_t> packet);

  struct State;

 private:
  Http3Edge() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<engine::QuicListener> listener_;
};

}  // namespace ostrel::edge
