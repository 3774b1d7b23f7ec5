// Socket plumbing both local proxies share: a deadline that closes a socket,
// a dial bounded by a deadline, exact reads and writes as error values, and
// the two-way byte pump. Everything of one connection runs on the
// LoopbackServer worker it was handed to.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/proxy/loopback_server.h"

namespace ostrel::app {

using Clock = std::chrono::steady_clock;

// Closes the socket when the deadline passes while the guard lives; a wait on
// the socket then ends with an error. The guard's end disarms it.
class Deadline {
 public:
  Deadline(asio::ip::tcp::socket& socket, Clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return *state_ == State::Expired; }

 private:
  enum class State { Armed, Disarmed, Expired };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

struct DialOptions {
  Clock::time_point deadline;
  bool ipv4Only = false;
  // Try again every 50 ms while the peer refuses, until the deadline (the
  // engine may be restarting behind the port).
  bool retryRefused = false;
};

// A connected socket to host:port (a name or an address literal), or nullopt
// when every address failed or the deadline passed. Names are looked up by
// the server's resolver; address literals never reach it.
asio::awaitable<std::optional<asio::ip::tcp::socket>> dialTcp(LoopbackServer& server, std::string host, uint16_t port,
                                                              DialOptions options);

// Exactly n bytes, or false.
asio::awaitable<bool> readExact(asio::ip::tcp::socket& s, std::span<uint8_t> out);
// All of it; the outcome is only reported, the callers decide.
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::string_view bytes);
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::span<const uint8_t> bytes);

// Decides which bytes of one direction go on: the client's to the
// destination (its request), or the destination's to the client (its answer).
class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  // How many of the chunk's first bytes go on; the rest is dropped. A
  // negative answer ends the tunnel.
  virtual long take(std::string_view chunk) = 0;
  // Nothing more of this direction may go on. For the client's bytes, the
  // destination's end of stream then ends the tunnel; for the destination's,
  // the exchange is over once they are handed on, as at its end of stream.
  virtual bool complete() const = 0;
};

// Relays both ways: one read outstanding per direction, the next read only
// when the chunk has been handed on, and a yield to the worker's other
// connections after every 256 KiB. What a peer does not take at once is kept
// in the server's TunnelRoom: a read takes no more than the direction may
// keep, so a peer that does not read slows its writer instead of costing
// memory. An end of stream is passed on as a half-close and the other
// direction goes on; the tunnel closes when both have ended, or at once when
// either side fails or the client's place is given up. Every chunk, either
// way, keeps the client from being the quietest. Returns at once; the pumps
// run on the sockets' worker.
void relayBoth(LoopbackServer& server, std::shared_ptr<LoopbackServer::Client> client, asio::ip::tcp::socket upstream,
               std::unique_ptr<StreamFilter> request = {}, std::unique_ptr<StreamFilter> answer = {});

}  // namespace ostrel::app
