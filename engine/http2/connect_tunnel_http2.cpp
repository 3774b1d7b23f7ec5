/*
 * Builds the request headers of one CONNECT-IP attempt, creates the HTTP/2 client for the endpoint
 * and dials it within one deadline and the caller's stop token. A refused login becomes the
 * login-failed message, and other failures are wrapped with the step that failed.
 */
#include "engine/http2/connect_tunnel_http2.h"

namespace ostrel::engine::http2 {

std::vector<HeaderField> baseRequestHeaders() { return {{"user-agent", ""}}; }

Result<Http2Tunnel> connectTunnelHTTP2(std::stop_token stop, const TlsConfig& tlsConfig, const std::string& connectURI,
                                       const std::optional<EndpointAddr>& endpoint,
                                       const Http2TunnelOptions& options) {
  if (!endpoint || !endpoint->isTcp()) return Error("missing HTTP/2 TCP endpoint");
  std::vector<HeaderField> headers = baseRequestHeaders();
  headers.push_back({"cf-connect-proto", "cf-connect-ip"});
  headers.push_back({"pq-enabled", "false"});

  auto client = newHTTP2Client(tlsConfig, endpoint, connectURI, options.environment.value_or(currentEnvironment()));
  if (!client) return client.error().wrap("failed to create HTTP/2 client: ");
  client->options = options.connection;

  // The deadline is fixed once here, so every step inside connectIP draws on the same remaining
  // time rather than each getting the full dialTimeout.
  DialContext ctx(stop, DialContext::Clock::now() + options.dialTimeout);
  auto opened = client->connectIP(headers, ctx);
  if (!opened) {
    if (connectip::isAccessDenied(opened.error())) return Error(connectip::kLoginFailedMessage);
    return opened.error().wrap("failed to dial connect-ip over HTTP/2: ");
  }
  return Http2Tunnel{std::move(opened->connection), std::move(opened->response)};
}

}  // namespace ostrel::engine::http2
