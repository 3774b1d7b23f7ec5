// Plain DNS upstreams: UDP, falling back to TCP when the answer is
// truncated; or TCP only. Over UDP each query carries a random ID and its
// answer must come from the upstream's address with that ID. Queries share
// a connected socket (a random port) for at most kUdpSocketUses queries,
// then a fresh one takes over: a new port every few dozen queries without
// a socket's set-up and tear-down for each. No ID is sent twice on one
// socket, and a query's entry goes only when the query itself ends, so no
// answer, late or repeated, can reach another query.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {

inline constexpr size_t kUdpSocketUses = 64;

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
  PlainUpstream(std::string host, uint16_t port, bool tcpOnly, Duration timeout, BootstrapResolver& bootstrap);

  asio::awaitable<Result<std::string>> exchange(std::string query) override;
  void close() override { socket_.reset(); }
  // Where query IDs come from (tests force collisions); randomId by default.
  void setIdSource(std::function<uint16_t()> next) { nextId_ = std::move(next); }

  struct SharedSocket;

 private:
  asio::awaitable<Result<std::string>> udp(asio::ip::udp::endpoint server, std::string query);
  std::shared_ptr<SharedSocket> socketFor(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server);

  std::string host_;
  uint16_t port_;
  bool tcpOnly_;
  Duration timeout_;
  BootstrapResolver& bootstrap_;
  std::optional<asio::ip::address> literal_;  // the host, when it is an address
  std::shared_ptr<SharedSocket> socket_;  // the one new queries go out on
  std::function<uint16_t()> nextId_ = randomId;
};

}  // namespace ostrel::daemon::dns
