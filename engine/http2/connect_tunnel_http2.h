// The HTTP/2 branch of one connection attempt to the service.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "common/process.h"
#include "engine/config/endpoint.h"
#include "engine/http2/http2_client.h"

namespace ostrel::engine::http2 {

struct Http2TunnelOptions {
  // Bounds TCP connect, proxy tunnel, TLS handshake and the CONNECT answer.
  std::chrono::milliseconds dialTimeout{15000};
  Http2Options connection;
  // Where the proxy variables are read; the process environment when absent.
  std::optional<Environment> environment;
};

struct Http2Tunnel {
  std::shared_ptr<connectip::IpConnection> connection;
  connectip::ConnectResponse response;
};

// The request headers of every attempt: "User-Agent" empty, so none is sent.
std::vector<HeaderField> baseRequestHeaders();

// CONNECT-IP over HTTP/2 to endpoint (which must be a TCP address).
Result<Http2Tunnel> connectTunnelHTTP2(std::stop_token stop, const TlsConfig& tlsConfig, const std::string& connectURI,
                                       const std::optional<EndpointAddr>& endpoint,
                                       const Http2TunnelOptions& options = {});

}  // namespace ostrel::engine::http2
