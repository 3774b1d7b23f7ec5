/*
 * Builds the client of the HTTP/2 attempt and the dialers behind dialService. Direct, TLS goes to
 * the endpoint address; with a proxy, the client reaches it over plain TCP or TLS, opens a CONNECT
 * tunnel to the target authority, and runs the tunnel's TLS inside it. The TLS that carries HTTP/2
 * must agree on h2 by ALPN; the proxy's own TLS is not held to that.
 */
#include "engine/http2/http2_client.h"

#include "common/text.h"
#include "engine/http2/env_proxy.h"
#include "engine/http2/proxy_connect.h"
#include "engine/http2/tls_stream.h"

namespace ostrel::engine::http2 {

namespace {

// Borrows Url's parsing of host and port; a port that is absent or that parseUint rejects gives 0,
// which dialAuthority refuses.
std::pair<std::string, uint16_t> splitAuthority(const std::string& authority) {
  Url u;
  u.host = authority;
  auto port = parseUint(u.port());
  return {u.hostname(), static_cast<uint16_t>(port.value_or(0))};
}

// Used for the https proxy's own connection, so no ALPN result is checked.
Result<std::unique_ptr<ByteStream>> handshake(Result<std::unique_ptr<TlsStream>> tls, const DialContext& ctx) {
  if (!tls) return tls.error();
  if (auto h = (*tls)->handshake(ctx); !h) return h.error();
  return std::unique_ptr<ByteStream>(std::move(*tls));
}

// The tunnel's connection speaks h2 only: a server that agreed to no
// protocol or another one would take the HTTP/2 preface for something else.
Result<std::unique_ptr<ByteStream>> tunnelHandshake(Result<std::unique_ptr<TlsStream>> tls, const DialContext& ctx) {
  if (!tls) return tls.error();
  if (auto h = (*tls)->handshake(ctx); !h) return h.error();
  // The no_application_protocol alert goes out before the error is returned, so the server is told
  // why the connection ends.
  if (std::string selected = (*tls)->negotiatedProtocol(); selected != "h2") {
    (*tls)->refuse(GNUTLS_A_NO_APPLICATION_PROTOCOL, ctx);
    return Error("http2: unexpected ALPN protocol " + goQuote(selected) + "; want \"h2\"");
  }
  return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace

Result<HTTP2Client> newHTTP2Client(const TlsConfig& tlsConfig, const std::optional<EndpointAddr>& endpoint,
                                   const std::string& connectURI, const Environment& env) {
  if (!endpoint) return Error("missing HTTP/2 endpoint");
  auto uri = parseUrl(connectURI);
  if (!uri) return uri.error().wrap("failed to parse connect URI: ");
  HTTP2Client c;
  // The tunnel's configuration offers h2 only, and tunnelHandshake then insists on it.
  c.tls_ = tlsConfig.withAlpn("h2");
  c.endpoint_ = *endpoint;
  c.uri_ = *uri;
  // The proxy is chosen from the connect URI's host, not from the endpoint address.
  c.proxy_ = httpsProxyFor(*uri, env);
  // Both authorities carry an explicit port, so the comparisons in the dialers match whether or
  // not the URI or the proxy setting named one.
  c.targetAuthority_ = authorityWithDefaultPort(&c.uri_, "443");
  if (c.proxy_) c.proxyAuthority_ = authorityWithDefaultPort(&*c.proxy_, c.proxy_->scheme == "https" ? "443" : "80");
  return c;
}

Result<std::unique_ptr<ByteStream>> HTTP2Client::dialAuthority(const std::string& authority,
                                                              const DialContext& ctx) const {
  auto [host, port] = splitAuthority(authority);
  if (port == 0) return Error("dial tcp: invalid authority " + authority);
  return dialTcpHost(host, port, ctx);
}

Result<std::unique_ptr<ByteStream>> HTTP2Client::dialPlain(const std::string& authority,
                                                          const DialContext& ctx) const {
  // Redirecting by authority sends a dial of the service's name to the configured endpoint address
  // without resolving the name.
  if (authority == targetAuthority_) return dialTcp(endpoint_.ip.toString(), endpoint_.port, ctx);
  return dialAuthority(authority, ctx);
}

Result<std::unique_ptr<ByteStream>> HTTP2Client::dialTls(const std::string& authority, const DialContext& ctx) const {
  // The https proxy gets a fresh configuration verified against the proxy's host name, not tls_,
  // and no h2 requirement.
  if (proxy_ && authority == proxyAuthority_) {
    auto tcp = dialAuthority(authority, ctx);
    if (!tcp) return tcp.error();
    return handshake(TlsStream::verified(std::move(*tcp), proxy_->hostname()), ctx);
  }
  auto tcp = authority == targetAuthority_ ? dialTcp(endpoint_.ip.toString(), endpoint_.port, ctx)
                                           : dialAuthority(authority, ctx);
  if (!tcp) return tcp.error();
  return tunnelHandshake(TlsStream::withConfig(std::move(*tcp), tls_), ctx);
}

Result<std::unique_ptr<ByteStream>> HTTP2Client::dialService(const DialContext& ctx) const {
  if (!proxy_) return dialTls(targetAuthority_, ctx);
  auto toProxy = proxy_->scheme == "https" ? dialTls(proxyAuthority_, ctx) : dialPlain(proxyAuthority_, ctx);
  if (!toProxy) return toProxy.error();
  // The CONNECT names the target authority, so on this path the proxy resolves the service's name
  // and endpoint_ is not used.
  auto tunnel = proxyConnect(std::move(*toProxy), *proxy_, targetAuthority_, ctx);
  if (!tunnel) return tunnel.error();
  return tunnelHandshake(TlsStream::withConfig(std::move(*tunnel), tls_), ctx);
}

Result<Http2IpConnection::Opened> HTTP2Client::connectIP(const std::vector<HeaderField>& headers,
                                                          const DialContext& ctx) const {
  auto stream = dialService(ctx);
  if (!stream) return stream.error();
  std::string path = uri_.path.empty() ? "/" : uri_.path;
  // Pseudo-headers come first, as HTTP/2 requires them before regular fields; :authority is the
  // URI's host as written, with its port if it had one.
  std::vector<HeaderField> request = {{":method", "CONNECT"},   {":protocol", "connect-ip"}, {":scheme", "https"},
                                      {":authority", uri_.host}, {":path", path},            {"capsule-protocol", "?1"}};
  // An empty value means the header is not sent at all (User-Agent).
  for (const auto& h : headers)
    if (!h.name.empty() && !h.value.empty()) request.push_back(h);
  return Http2IpConnection::open(std::move(*stream), request, ctx, options);
}

}  // namespace ostrel::engine::http2
