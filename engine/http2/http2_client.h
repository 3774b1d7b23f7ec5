// The HTTP client of the HTTP/2 attempt: where its connections go. Direct,
// every TLS connection goes to the endpoint address whatever authority the
// request names. Through the environment's proxy, the tunnel request names
// the connect URI's authority and the proxy chooses the service address.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/process.h"
#include "engine/config/endpoint.h"
#include "engine/http2/byte_stream.h"
#include "engine/http2/http2_ip_connection.h"
#include "engine/http2/url.h"
#include "engine/tls/tls_config.h"

namespace ostrel::engine::http2 {

class HTTP2Client {
 public:
  // A TLS connection speaking h2 to the service: straight to the endpoint,
  // or through the proxy.
  Result<std::unique_ptr<ByteStream>> dialService(const DialContext& ctx) const;
  // Sends the CONNECT-IP request and waits for its answer.
  Result<Http2IpConnection::Opened> connectIP(const std::vector<HeaderField>& headers, const DialContext& ctx) const;

  const std::optional<Url>& proxy() const { return proxy_; }
  const Url& connectUri() const { return uri_; }
  const TlsConfig& tlsConfig() const { return tls_; }

  // The dialers, by the authority asked for. Plain TCP: the target authority
  // goes to the endpoint, any other (the proxy's) unchanged. TLS: the proxy
  // authority with a fresh verified configuration, the target authority to
  // the endpoint with the tunnel's configuration, any other unchanged with it.
  Result<std::unique_ptr<ByteStream>> dialPlain(const std::string& authority, const DialContext& ctx) const;
  Result<std::unique_ptr<ByteStream>> dialTls(const std::string& authority, const DialContext& ctx) const;

  Http2Options options;

 private:
  friend Result<HTTP2Client> newHTTP2Client(const TlsConfig&, const std::optional<EndpointAddr>&, const std::string&,
                                            const Environment&);
  Result<std::unique_ptr<ByteStream>> dialAuthority(const std::string& authority, const DialContext& ctx) const;

  TlsConfig tls_;
  EndpointAddr endpoint_;
  Url uri_;
  std::optional<Url> proxy_;
  std::string targetAuthority_, proxyAuthority_;
};

// env: where the proxy variables are read (the process environment by default).
Result<HTTP2Client> newHTTP2Client(const TlsConfig& tlsConfig, const std::optional<EndpointAddr>& endpoint,
                                   const std::string& connectURI, const Environment& env = currentEnvironment());

}  // namespace ostrel::engine::http2
