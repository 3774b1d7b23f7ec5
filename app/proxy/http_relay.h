// HttpSocksRelay: the local HTTP proxy of the system proxy mode. It serves
// the routing document at /proxy.pac, answers CONNECT with a tunnel through
// the engine's SOCKS5 port, and forwards plain requests (absolute URI, or
// origin form with a Host line) through a SOCKS5 connection to their host.
//
// A plain request gets an upstream connection of its own, asked to close
// after its answer ("Connection: close"); bytes the client sends behind the
// request's body are not passed on, so a second request on a kept-alive
// connection never reaches the first request's host. The exchange ends where
// the answer ends (its length, or its chunked end), also when the host keeps
// its connection open after all.
//
// A head of kHeadAllowance bytes or less is always read: the routing document
// and an ordinary request are served however many big or slow heads others
// hold. Beyond that a head borrows from a budget all heads share, up to
// kMaxHead. The connections served at once are capped, and so are the bytes
// the tunnels keep for peers that do not read (LoopbackServer).
//
// Threads: start(), updateRouting() and stop() run on the caller's thread;
// every connection and timer runs on the relay's io threads, each connection
// on one of them. `lock_` guards running_, the upstream address and
// routingBody_; the head budget is an atomic count the io threads share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/proxy/http_head.h"
#include "app/proxy/loopback_server.h"
#include "app/proxy/pac_document.h"
#include "common/byte_budget.h"
#include "common/connection_cap.h"
#include "common/result.h"

namespace ostrel::app {

// RelayError: bindFailed is the one case; its message is what the user sees.
enum RelayErrorCode { kRelayBindFailed = 1 };

// What every head may hold of its own: an ordinary request's head, cookies
// and all, with room to spare.
inline constexpr size_t kHeadAllowance = 16 * 1024;
// What the heads beyond their allowance may borrow together: some seventy of
// the longest at once. A head that finds no room left gets 503.
inline constexpr size_t kHeadBudget = 16 * 1024 * 1024;

class HttpSocksRelay {
 public:
  struct Timing {
    std::chrono::milliseconds listenLimit{3000};
    // Connecting to the SOCKS port and its handshake.
    std::chrono::milliseconds upstreamLimit{8000};
    // From the accept to the end of the request head.
    std::chrono::milliseconds headLimit{5000};
  };

  struct Limits {
    size_t headAllowance = kHeadAllowance;
    size_t headBudget = kHeadBudget;
    ConnectionCap::Limits connections{kMaxConnections, kShedAfter};
    TunnelLimits tunnels{};
  };

  HttpSocksRelay();
  explicit HttpSocksRelay(Timing timing);
  HttpSocksRelay(Timing timing, Limits limits);
  ~HttpSocksRelay();

  // Listens on httpPort (0: any free port) on the loopback addresses and
  // relays to socksHost:socksPort. Returns at once when already running; the
  // routing document is then left as it was.
  Result<void> start(int httpPort, const std::string& socksHost, int socksPort, ProxyPAC::Variant splitMode,
                     const std::vector<std::string>& extraBypass);
  // Rebuilds the routing document only.
  void updateRouting(int httpPort, const std::string& socksHost, int socksPort, ProxyPAC::Variant splitMode,
                     const std::vector<std::string>& extraBypass);
  // Stops accepting; open tunnels go on.
  void stop();

  bool running() const;
  uint16_t listenPort() const;
  std::string routingBody() const;

  // Connections served, the bytes their heads hold (own and borrowed), and
  // the bytes the tunnels keep for peers that have not taken them yet.
  size_t connections() const { return server_.connections(); }
  size_t heldHeadBytes() const { return headBytes_; }
  size_t heldTunnelBytes() const { return server_.heldTunnelBytes(); }

 private:
  using Client = std::shared_ptr<LoopbackServer::Client>;
  using HeadRoom = ByteBudget::Hold;

  asio::awaitable<void> handle(Client client);
  // The head and the bytes behind it, held on `room`; nullopt when the
  // client is to be closed (answered 503 when the budget had no room).
  asio::awaitable<std::optional<std::pair<http::RequestHead, std::string>>> readHead(Client& client, HeadRoom& room);
  asio::awaitable<void> connectTunnel(Client client, std::string target, std::string rest);
  asio::awaitable<void> forwardPlain(Client client, http::RequestHead head, std::string rest);
  asio::awaitable<std::optional<asio::ip::tcp::socket>> openSocks(std::string host, uint16_t port);
  asio::awaitable<void> replyRouting(Client client);

  Timing timing_;
  const size_t headAllowance_;
  mutable std::mutex lock_;
  bool running_ = false;
  uint16_t listenPort_ = 0;
  std::string socksHost_ = "127.0.0.1";
  uint16_t socksPort_ = 19999;
  std::string routingBody_;
  ByteBudget headBudget_;
  std::atomic<size_t> headBytes_{0};
  LoopbackServer server_;  // last: its io thread ends before the fields above go
};

}  // namespace ostrel::app
