// One connection attempt to the service: CONNECT-IP over HTTP/3 datagrams
// (the normal transport) or over capsules on an HTTP/2 stream (the fallback
// for networks that block QUIC).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "engine/config/endpoint.h"
#include "engine/connectip/connect_response.h"
#include "engine/connectip/ip_connection.h"
#include "engine/quic/quic_config.h"
#include "engine/tls/tls_config.h"

namespace ostrel::engine {

// What lies under an HTTP/3 connection: the client transport with its QUIC
// connection and UDP socket. close() is idempotent and safe while the
// connection above is still in use (it fails with its close error then).
class TunnelTransport {
 public:
  virtual ~TunnelTransport() = default;
  virtual void close() = 0;
};

// The outcome of an attempt that got an answer. The caller owns what is set
// and closes it; the pumps share the connection, so it lives until the last
// of them lets go.
struct TunnelConnection {
  std::shared_ptr<connectip::IpConnection> connection;
  std::shared_ptr<TunnelTransport> transport;  // HTTP/3 only
  connectip::ConnectResponse response;

  // Closes the connection, then the transport; harmless twice.
  void close() const;
};

// useHTTP2 needs a TCP endpoint, HTTP/3 a UDP one. A failed attempt leaves
// nothing open. Bounded by the transports' dial time-outs and by stop.
Result<TunnelConnection> ConnectTunnel(std::stop_token stop, const TlsConfig& tlsConfig, const QuicConfig& quic,
                                       const std::string& connectURI, const EndpointAddr& endpoint, bool useHTTP2);

}  // namespace ostrel::engine
