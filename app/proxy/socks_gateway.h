// LocalSocksGateway: the SOCKS5 server the app runs on the SOCKS port in TUN
// mode, so that applications set up for that port keep working. CONNECT
// only, no authentication; it dials every destination itself over IPv4 (the
// daemon's routes carry those connections into the tunnel) and refuses
// requests that would loop back to itself.
//
// Threads: start() and stop() run on the caller's thread; the listeners,
// every connection and every timer run on the gateway's io threads, each
// connection on one of them. `lock_` guards running_ and listenPort_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/proxy/loopback_server.h"
#include "app/proxy/socks_wire.h"
#include "common/connection_cap.h"
#include "common/result.h"

namespace ostrel::app {

// GatewayError: bindFailed is the one case; its message is what the user sees.
enum GatewayErrorCode { kGatewayBindFailed = 1 };

class LocalSocksGateway {
 public:
  struct Hooks {
    // Ends leftover engine processes that hold the port (waits up to 1.5 s
    // for it to be free). Called by start() before it binds.
    std::function<void(int port)> clearPort;
    // The SOCKS port of the settings, named in the error text; start()'s
    // port when unset.
    std::function<int()> settingsSocksPort;
  };
  struct Timing {
    std::chrono::milliseconds listenLimit{3000};
    std::chrono::milliseconds dialLimit{12000};
    // From the accept to the end of the request: a client that stays
    // silent must not hold its connection forever.
    std::chrono::milliseconds greetingLimit{5000};
  };

  LocalSocksGateway();
  LocalSocksGateway(Hooks hooks, Timing timing, ConnectionCap::Limits connections = {kMaxConnections, kShedAfter},
                    TunnelLimits tunnels = {});
  ~LocalSocksGateway();

  // Listens on port (0: any free port) on the loopback addresses. Returns
  // at once when already running, whatever port is asked for. A stop request
  // before the listener is in place gives up and leaves nothing listening.
  Result<void> start(int port, std::stop_token stop = {});
  // Stops listening; connections already relayed go on.
  void stop();

  bool running() const;
  uint16_t listenPort() const;
  size_t connections() const { return server_.connections(); }
  // Name lookups under way for the connections.
  size_t pendingLookups() const { return server_.pendingLookups(); }
  // The bytes the tunnels keep for peers that have not taken them yet.
  size_t heldTunnelBytes() const { return server_.heldTunnelBytes(); }

 private:
  using Client = std::shared_ptr<LoopbackServer::Client>;

  asio::awaitable<void> handle(Client client);
  // The reply to send for the request (kSucceeded: dial dest); nullopt when
  // the client is closed without one.
  asio::awaitable<std::optional<uint8_t>> readRequest(LoopbackServer::Client& client, socks::Dest& dest);
  asio::awaitable<void> dial(Client client, socks::Dest dest);
  asio::awaitable<void> fail(Client client, uint8_t rep);
  bool isLoop(const socks::Dest& dest) const;
  Error bindFailed(int port, const std::string& payload) const;

  Hooks hooks_;
  Timing timing_;
  mutable std::mutex lock_;
  bool running_ = false;
  uint16_t listenPort_ = 19999;
  LoopbackServer server_;  // last: its io thread ends before the fields above go
};

}  // namespace ostrel::app
