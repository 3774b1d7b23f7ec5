/*
 * Hands one tunnel attempt to the HTTP/2 or HTTP/3 dialer and repackages its result as a
 * TunnelConnection. For HTTP/3 the client transport is wrapped in an Http3Transport, so that the
 * caller can close it through TunnelTransport without knowing which transport it has.
 */
#include "engine/api/connect_tunnel.h"

#include "engine/http2/connect_tunnel_http2.h"
#include "engine/http3/connect_tunnel_http3.h"
#include "engine/http3/http3_frames.h"

namespace ostrel::engine {

// Null members are skipped, so an HTTP/2 result, whose transport is null, closes only its
// connection.
void TunnelConnection::close() const {
  if (connection) connection->close();
  if (transport) transport->close();
}

namespace {

class Http3Transport final : public TunnelTransport {
 public:
  explicit Http3Transport(std::shared_ptr<Http3ClientTransport> t) : transport_(std::move(t)) {}
  void close() override { transport_->close(kH3NoError, ""); }

 private:
  std::shared_ptr<Http3ClientTransport> transport_;
};

}  // namespace

Result<TunnelConnection> ConnectTunnel(std::stop_token stop, const TlsConfig& tlsConfig, const QuicConfig& quic,
                                       const std::string& connectURI, const EndpointAddr& endpoint, bool useHTTP2) {
  if (useHTTP2) {
    auto tunnel = http2::connectTunnelHTTP2(std::move(stop), tlsConfig, connectURI, endpoint);
    if (!tunnel) return tunnel.error();
    // HTTP/2 has no separate transport to hand back, so that slot stays null.
    return TunnelConnection{std::move(tunnel->connection), nullptr, std::move(tunnel->response)};
  }
  // "User-Agent" empty: no User-Agent header at all.
  const HeaderList headers = {{"User-Agent", ""}};
  auto tunnel = connectTunnelOverHTTP3(std::move(stop), tlsConfig, quic, connectURI, headers, endpoint);
  if (!tunnel) return tunnel.error();
  return TunnelConnection{std::move(tunnel->connection), std::make_shared<Http3Transport>(std::move(tunnel->transport)),
                          std::move(tunnel->response)};
}

}  // namespace ostrel::engine
