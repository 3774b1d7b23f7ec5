// The HTTP/3 branch of a connection attempt to the service: one attempt
// (connectTunnelHTTP3), which failures earn a second (isRetryable...), and
// the branch with its two attempts and its texts (connectTunnelOverHTTP3).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "engine/config/endpoint.h"
#include "engine/connectip/connect_response.h"
#include "engine/connectip/ip_connection.h"
#include "engine/http3/http3_client.h"
#include "engine/quic/quic_config.h"
#include "engine/tls/tls_config.h"

namespace ostrel::engine {

struct Http3TunnelOptions {
  // Bounds the wait for the server's SETTINGS and for the CONNECT answer
  // (the handshake has the QUIC handshake time-out).
  std::chrono::milliseconds dialTimeout{15000};
};

// What a successful attempt leaves to the caller, who closes the connection
// and then the transport (which owns the QUIC connection and its socket).
struct Http3Tunnel {
  std::shared_ptr<Http3ClientTransport> transport;
  std::shared_ptr<connectip::IpConnection> connection;
  connectip::ConnectResponse response;
};

// Our SETTINGS: HTTP datagrams, the extra entry the service expects, and no
// QPACK dynamic table.
Http3Settings clientSettings();

// One attempt: a UDP socket for the endpoint's family, QUIC with the TLS
// configuration and options, HTTP/3, the server's SETTINGS (which must enable
// HTTP datagrams; extended CONNECT is not required), and the extended CONNECT
// for connectURI with protocol "cf-connect-ip", "capsule-protocol: ?1" and
// headers. A 2xx answer gives the connection. A failed dial leaves nothing
// open: it closes with application error 0, "connect-ip dial failed".
Result<Http3Tunnel> connectTunnelHTTP3(std::stop_token stop, const TlsConfig& tls, const QuicConfig& quic,
                                       const std::string& connectURI, const HeaderList& headers,
                                       const EndpointAddr& endpoint, const Http3TunnelOptions& options = {});

// True for the failure the service shows when it turns a connection away
// while the CONNECT is answered: QUIC closed with PROTOCOL_VIOLATION.
bool isRetryableHTTP3ConnectFailure(const Error& error);

// ConnectTunnel's HTTP/3 branch: a UDP endpoint is required; at most two
// attempts, the second at once and only after a retryable failure; an
// access-denied failure gives the login message, any other
// "failed to dial connect-ip: " and the last error.
Result<Http3Tunnel> connectTunnelOverHTTP3(std::stop_token stop, const TlsConfig& tls, const QuicConfig& quic,
                                           const std::string& connectURI, const HeaderList& headers,
                                           const std::optional<EndpointAddr>& endpoint,
                                           const Http3TunnelOptions& options = {});

}  // namespace ostrel::engine
