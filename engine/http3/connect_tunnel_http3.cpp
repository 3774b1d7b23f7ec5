#include "engine/http3/connect_tunnel_http3.h"

#include <fmt/format.h>

#include "engine/config/engine_log.h"
#include "engine/connectip/context_id.h"
#include "engine/http2/url.h"
#include "engine/http3/http3_ip_connection.h"

namespace ostrel::engine {
namespace {

constexpr const char* kConnectIpProtocol = "cf-connect-ip";

// IP packets of 1280 bytes, the tunnel's MTU and IPv6's minimum, must pass
// (RFC 9484 section 7.2). Path-MTU discovery probes right after the
// handshake; the dial gives it this long before packets flow, so that no
// early packet is refused with an ICMP answer whose MTU the sender's system
// would remember. It does not wait when the peer's limits (its
// max_datagram_frame_size among them) rule such packets out anyway.
constexpr size_t kFullSizePacket = 1280;
constexpr std::chrono::milliseconds kPathProbeWait{1000};

void awaitFullSizePackets(Http3ClientTransport& transport, const QuicConfig& quic, std::stop_token stop,
                          std::chrono::steady_clock::time_point until) {
  const size_t need = connectip::kIpPacketContextIdSize + kFullSizePacket;
  if (!quic.disablePathMTUDiscovery && transport.waitDatagramRoom(need, stop, until)) return;
  size_t room = transport.maxDatagramPayload();
  if (room >= need || stop.stop_requested() || transport.closeError()) return;
  size_t largest = room > connectip::kIpPacketContextIdSize ? room - connectip::kIpPacketContextIdSize : 0;
  logf("Path MTU too small for {}-byte packets: datagrams carry IP packets of at most {} bytes; larger ones are "
       "answered with ICMP",
       kFullSizePacket, largest);
}

// The run's TLS configuration in the QUIC layer's terms; the copy it keeps
// holds the credentials and the pinned key for as long as a session needs them.
QuicTlsConfig quicTls(const TlsConfig& tls) {
  auto keep = std::make_shared<TlsConfig>(tls);
  QuicTlsConfig q;
  q.credentials = TlsCredentials(keep, keep->credentials());
  q.serverName = keep->serverName();
  q.alpn = keep->alpn();
  q.verifyPeer = [keep](gnutls_session_t session) { return checkPeerKey(session, keep->pinnedKey()); };
  return q;
}

// The extended CONNECT: pseudo-header fields, the Capsule-Protocol header,
// then the caller's headers (those with an empty name or value are not sent).
Result<HeaderList> connectRequest(const std::string& connectURI, const HeaderList& headers) {
  if (connectURI.find('{') != std::string::npos) return Error("connect-ip: IP flow forwarding not supported");
  auto url = http2::parseUrl(connectURI);
  if (!url) return url.error().wrap("connect-ip: failed to parse URI: ");
  HeaderList request{{":method", "CONNECT"},
                     {":protocol", kConnectIpProtocol},
                     {":scheme", url->scheme},
                     {":authority", url->host},
                     {":path", url->path.empty() ? "/" : url->path},
                     {"capsule-protocol", "?1"}};
  for (const auto& [name, value] : headers)
    if (!name.empty() && !value.empty()) request.emplace_back(name, value);
  return request;
}

}  // namespace

Http3Settings clientSettings() {
  Http3Settings s;
  s.entries = {{kH3SettingH3Datagram, 1}, {kH3SettingTunnelExtra, 1}, {kH3SettingQpackMaxTableCapacity, 0}};
  return s;
}

Result<Http3Tunnel> connectTunnelHTTP3(std::stop_token stop, const TlsConfig& tls, const QuicConfig& quic,
                                       const std::string& connectURI, const HeaderList& headers,
                                       const EndpointAddr& endpoint, const Http3TunnelOptions& options) {
  auto request = connectRequest(connectURI, headers);
  if (!request) return request.error();
  auto dialed = Http3ClientTransport::dial(SocketAddress{endpoint.ip, endpoint.port}, quic, quicTls(tls),
                                           clientSettings(), stop);
  if (!dialed) return dialed.error();
  std::shared_ptr<Http3ClientTransport> transport = std::move(dialed.value());
  auto connection = std::make_shared<Http3IpConnection>(transport);
  auto failed = [&](Error why) -> Result<Http3Tunnel> {
    connection->close();
    transport->close(0, "connect-ip dial failed");
    return why;
  };

  auto now = std::chrono::steady_clock::now();
  auto deadline = now + options.dialTimeout;
  auto probed = std::min(deadline, now + kPathProbeWait);
  auto settings = transport->waitSettings(stop, deadline);
  if (!settings) return failed(settings.error());
  if (!settings->datagrams()) return failed(Error("connect-ip: server didn't enable HTTP/3 datagram support"));
  transport->sendRequest(std::move(request.value()));
  auto response = transport->waitResponse(stop, deadline);
  if (!response) return failed(response.error().wrap("connect-ip: failed to read response: "));
  if (response->status < 200 || response->status > 299)
    return failed(Error(fmt::format("connect-ip: server responded with {}", response->status)));
  connectip::ConnectResponse answer{response->status, response->headers};
  // Malformed: the dial fails, and its close ends the stream with the rest.
  if (std::string field = connectip::framingFieldOf(answer); !field.empty())
    return failed(connectip::malformedAnswer(field));
  if (answer.statusCode == 200) awaitFullSizePackets(*transport, quic, stop, probed);
  return Http3Tunnel{transport, connection, std::move(answer)};
}

bool isRetryableHTTP3ConnectFailure(const Error& error) {
  const std::string& m = error.message();
  return m.find("failed to read response") != std::string::npos && m.find("PROTOCOL_VIOLATION") != std::string::npos;
}

Result<Http3Tunnel> connectTunnelOverHTTP3(std::stop_token stop, const TlsConfig& tls, const QuicConfig& quic,
                                           const std::string& connectURI, const HeaderList& headers,
                                           const std::optional<EndpointAddr>& endpoint,
                                           const Http3TunnelOptions& options) {
  if (!endpoint || !endpoint->isUdp()) return Error("missing HTTP/3 UDP endpoint");
  Error last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto tunnel = connectTunnelHTTP3(stop, tls, quic, connectURI, headers, *endpoint, options);
    if (tunnel) return tunnel;
    if (connectip::isAccessDenied(tunnel.error())) return Error(connectip::kLoginFailedMessage);
    last = tunnel.error();
    if (attempt == 1 && isRetryableHTTP3ConnectFailure(last) && !stop.stop_requested()) continue;
    break;
  }
  return last.wrap("failed to dial connect-ip: ");
}

}  // namespace ostrel::engine
