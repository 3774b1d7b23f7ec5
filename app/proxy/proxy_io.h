// Socket plumbing both local proxies share: a deadline that closes a socket,
// a dial bounded by a deadline, exact reads and writes as error values, and
// the two-way byte pump. Everything runs on the owning LoopbackServer's io
// thread.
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
// when every address failed or the deadline passed. Names are looked up on
// the server's blocking pool.
asio::awaitable<std::optional<asio::ip::tcp::socket>> dialTcp(LoopbackServer& server, std::string host, uint16_t port,
                                                              DialOptions options);

// Exactly n bytes, or false.
asio::awaitable<bool> readExact(asio::ip::tcp::socket& s, std::span<uint8_t> out);
// All of it; the outcome is only reported, the callers decide.
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::string_view bytes);
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::span<const uint8_t> bytes);

// Decides, per chunk read from the client, how many of its first bytes go on
// to the destination; the rest is dropped. A negative answer ends the tunnel.
using ClientFilter = std::function<long(std::string_view chunk)>;

// Relays both ways until either side ends or fails, then closes both: one
// read outstanding per direction, the next read only when the chunk has been
// handed on. Returns at once; the pumps run on the server's io thread.
void relayBoth(LoopbackServer& server, asio::ip::tcp::socket client, asio::ip::tcp::socket upstream,
               ClientFilter filter = {});

}  // namespace ostrel::app
