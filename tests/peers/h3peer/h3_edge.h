// A CONNECT-IP edge over HTTP/3 for transport tests: one QUIC listener on
// loopback, HTTP/3 with our own framing, an answer to the extended CONNECT,
// and datagrams echoed back. Switches make it fail the ways the service can.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/http3/qpack.h"
#include "engine/quic/quic_config.h"
#include "engine/quic/quic_listener.h"
#include "engine/quic/quic_tls.h"

namespace ostrel::testing {

struct H3EdgeOptions {
  engine::TlsCredentials credentials = {};
  engine::QuicConfig quic = {};
  int status = 200;
  bool h3Datagram = true;
  bool echo = true;  // send every datagram back; otherwise only count it
  // The first this many connections are closed with PROTOCOL_VIOLATION
  // when their request arrives, before any answer.
  int protocolViolations = 0;
  bool accessDeniedInHandshake = false;
  bool accessDeniedAfterHandshake = false;
  // Datagrams sent right after a 200 answer.
  bool sendMalformedDatagram = false;
  bool sendUnknownContextDatagram = false;
  bool goawayBeforeAnswer = false;
};

struct H3EdgeStats {
  int connections = 0;
  int requests = 0;
  engine::HeaderList lastRequest;
  std::string lastClose;  // how the last connection ended, as the edge saw it
  uint64_t datagramsIn = 0;
};

class H3Edge {
 public:
  static Result<std::unique_ptr<H3Edge>> start(H3EdgeOptions options);
  ~H3Edge();

  const engine::SocketAddress& address() const { return listener_->address(); }
  H3EdgeStats stats() const;

  struct State {
    H3EdgeOptions options;
    mutable std::mutex mu;
    H3EdgeStats stats;
  };

 private:
  H3Edge() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<engine::QuicListener> listener_;
};

}  // namespace ostrel::testing
