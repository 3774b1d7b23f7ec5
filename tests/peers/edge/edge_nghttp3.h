// The edge's second HTTP/3 side, independent of the engine's HTTP/3: nghttp3's
// own server connection (framing, QPACK, request rules, extended CONNECT)
// over the same QUIC listener, with what nghttp3 0.8 lacks added by hand in
// edge_wire.h: H3_DATAGRAM in its SETTINGS, the client's SETTINGS read back,
// HTTP datagrams and capsules. It shares the rest of the edge's behaviour
// (request check, answers, faults, echo or TUN) and adds faults of its own
// that a strict client must refuse; see Fault.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <gnutls/gnutls.h>

#include "common/result.h"
#include "engine/quic/quic_listener.h"
#include "tests/peers/edge/edge_http3.h"

namespace ostrel::edge {

class Nghttp3Edge {
 public:
  // credentials must outlive the edge.
  static Result<std::unique_ptr<Nghttp3Edge>> start(EdgeShared shared, const std::string& host, uint16_t port,
                                                    gnutls_certificate_credentials_t credentials);
  // Sends GOAWAY on every connection, then closes each (H3_NO_ERROR) and
  // stops the listener.
  ~Nghttp3Edge();

  uint16_t port() const { return listener_->address().port; }
  // A packet from the edge's TUN device for the newest tunnel, if any.
  void fromTun(std::span<const uint8_t> packet);

  struct State;

 private:
  Nghttp3Edge() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<engine::QuicListener> listener_;
};

}  // namespace ostrel::edge
