// Plain DNS upstreams: UDP with a fresh socket and a random ID per query (the
// answer must come from the upstream's address and carry that ID), falling
// back to TCP when the answer is truncated; or TCP only.
#pragma once

#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {

// One query over UDP to one server; the answer keeps the random ID sent.
asio::awaitable<Result<std::string>> udpExchange(asio::ip::udp::endpoint server, std::string query, Duration timeout);
// One query over a TCP connection of its own.
asio::awaitable<Result<std::string>> tcpExchange(asio::ip::tcp::endpoint server, std::string query, Duration timeout);

// Length-prefixed framing of DNS over TCP and TLS (RFC 1035 4.2.2).
std::string withLengthPrefix(std::string_view message);
// A fresh random query ID.
uint16_t randomId();

class PlainUpstream : public Upstream {
 public:
  PlainUpstream(std::string host, uint16_t port, bool tcpOnly, Duration timeout, BootstrapResolver& bootstrap)
      : host_(std::move(host)), port_(port), tcpOnly_(tcpOnly), timeout_(timeout), bootstrap_(bootstrap) {}

  asio::awaitable<Result<std::string>> exchange(std::string query) override;

 private:
  std::string host_;
  uint16_t port_;
  bool tcpOnly_;
  Duration timeout_;
  BootstrapResolver& bootstrap_;
};

}  // namespace ostrel::daemon::dns
