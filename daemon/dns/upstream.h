// Where the proxy sends queries: the upstream address forms and the common
// interface of the plain, DNS-over-TLS and DNS-over-HTTPS upstreams.
//
//   1.2.3.4, 1.2.3.4:53, [2001:db8::1]:53, dns.example, udp://host[:port]
//                                            plain DNS over UDP (TCP when truncated)
//   tcp://host[:port]                        plain DNS over TCP
//   tls://host[:port]                        DNS over TLS, port 853 by default
//   https://[user@]host[:port]/path[?query]  DNS over HTTPS (RFC 8484)
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "daemon/dns/async.h"

namespace ostrel::daemon::dns {

class BootstrapResolver;

enum class UpstreamKind { Udp, Tcp, Tls, Https };

struct UpstreamAddress {
  UpstreamKind kind = UpstreamKind::Udp;
  std::string host;  // without brackets
  uint16_t port = 53;
  std::string url;   // Https: the whole URL
};

Result<UpstreamAddress> parseUpstreamAddress(std::string_view text);

// "host:port" or "[v6]:port" into host and port text (Go's net.SplitHostPort).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
Result<uint16_t> parsePort(std::string_view text);

// Text with the user info and the query string of every URL in it replaced,
// so that a token in a custom upstream never reaches a log line.
std::string redactSecrets(std::string_view text);

struct UpstreamOptions {
  Duration timeout{4000};
  std::string caFile;  // empty: the system's trust store
  bool dohGet = false;  // DoH with GET ?dns= instead of POST
};

class Upstream {
 public:
  virtual ~Upstream() = default;
  // Sends one query (wire form) and returns the upstream's answer. The
  // answer carries the upstream's ID; the caller restores its own.
  virtual asio::awaitable<Result<std::string>> exchange(std::string query) = 0;
  // Drops pooled connections and background work; called on the proxy's
  // thread or after it has stopped, before its io_context goes.
  virtual void close() {}
};

Result<std::unique_ptr<Upstream>> makeUpstream(const UpstreamAddress& address, const UpstreamOptions& options,
                                               BootstrapResolver& bootstrap);

}  // namespace ostrel::daemon::dns
