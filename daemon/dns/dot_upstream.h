// DNS over TLS (RFC 7858) on GnuTLS: the server's certificate is checked
// against the system's trust store (or a given CA file) and the upstream's
// host name, which also goes out as SNI. Connections are kept for reuse:
// one query at a time each, as many as there are queries in flight, a few
// kept idle.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {

class DotUpstream : public Upstream {
 public:
  static Result<std::unique_ptr<DotUpstream>> create(std::string host, uint16_t port, const UpstreamOptions& options,
                                                     BootstrapResolver& bootstrap);
  ~DotUpstream() override;

  asio::awaitable<Result<std::string>> exchange(std::string query) override;
  void close() override { idle_.clear(); }

  struct Conn;

 private:
  DotUpstream(std::string host, uint16_t port, Duration timeout, BootstrapResolver& bootstrap)
      : host_(std::move(host)), port_(port), timeout_(timeout), bootstrap_(bootstrap) {}

  asio::awaitable<Result<std::shared_ptr<Conn>>> dial(Clock::time_point deadline);
  asio::awaitable<Result<std::string>> roundTrip(std::shared_ptr<Conn> conn, const std::string& framed,
                                                 Clock::time_point deadline);
  void keepIdle(std::shared_ptr<Conn> conn);

  std::string host_;
  uint16_t port_;
  Duration timeout_;
  BootstrapResolver& bootstrap_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::shared_ptr<Conn>> idle_;  // most recently used last
};

}  // namespace ostrel::daemon::dns
