#include "engine/api/connect_tunnel.h"

#include "engine/http2/connect_tunnel_http2.h"

namespace ostrel::engine {

void TunnelConnection::close() const {
  if (connection) connection->close();
  if (transport) transport->close();
}

namespace {

Result<TunnelConnection> connectHTTP2(std::stop_token stop, const TlsConfig& tlsConfig, const std::string& connectURI,
                                      const EndpointAddr& endpoint) {
  auto tunnel = http2::connectTunnelHTTP2(std::move(stop), tlsConfig, connectURI, endpoint);
  if (!tunnel) return tunnel.error();
  return TunnelConnection{std::move(tunnel->connection), nullptr, std::move(tunnel->response)};
}

// The HTTP/3 branch: at most two attempts, the second only after a
// PROTOCOL_VIOLATION while the CONNECT answer was awaited.
Result<TunnelConnection> connectHTTP3(std::stop_token, const TlsConfig&, const QuicOptions&, const std::string&,
                                      const EndpointAddr&) {
  return Error("failed to dial connect-ip: HTTP/3 transport not built in");
}

}  // namespace

Result<TunnelConnection> ConnectTunnel(std::stop_token stop, const TlsConfig& tlsConfig, const QuicOptions& quic,
                                       const std::string& connectURI, const EndpointAddr& endpoint, bool useHTTP2) {
  if (useHTTP2) return connectHTTP2(std::move(stop), tlsConfig, connectURI, endpoint);
  if (!endpoint.isUdp()) return Error("missing HTTP/3 UDP endpoint");
  return connectHTTP3(std::move(stop), tlsConfig, quic, connectURI, endpoint);
}

}  // namespace ostrel::engine
