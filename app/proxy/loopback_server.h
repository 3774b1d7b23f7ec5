// The io threads of a local proxy: one that runs the listeners on 127.0.0.1
// and ::1, and a few workers (by core count), each an io_context on its own
// thread. Every accepted connection goes to the worker with the fewest
// connections and stays there with its upstream, its pumps and its timers,
// so a connection's steps never run at the same time, and a new connection
// finds an idle worker while others are busy with bulk transfers. listen()
// and close() may be called from any thread; they hand the work to the
// listener thread. Destruction stops the threads and ends every connection.
//
// The connections served at once are capped (ConnectionCap): at the cap a
// newcomer takes the place of the connection quiet longest, once that one has
// been quiet for shedAfter, and until then the clients behind it wait in the
// listen queue, holding no descriptor of ours. A connection is quiet from the
// last byte that came from its client or went to it (a dial is a wait on the
// destination, not work of ours: the connection stays as quiet as its client).
//
// What the tunnels keep for a peer that has not taken it yet is bounded too
// (TunnelRoom): each direction may keep a small allowance of its own, and
// beyond it borrows from one budget all of the server's tunnels share.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/proxy/name_resolver.h"
#include "common/byte_budget.h"
#include "common/connection_cap.h"
#include "common/result.h"

namespace ostrel::app {

// Connections each listener serves at once. Each holds up to two descriptors
// (the client's and its upstream's), far below the soft limit the app raises
// at start, so that the cap, not the limit, decides who is served.
inline constexpr size_t kMaxConnections = 512;
// At the cap, how long the quietest connection has been quiet before a
// newcomer takes its place: a newcomer behind a flood waits about this long
// for every kMaxConnections clients ahead of it.
inline constexpr std::chrono::milliseconds kShedAfter{500};
// Connections given up that may be ending at once, beyond the cap.
inline constexpr size_t kGivingUpAtOnce = ConnectionCap::kDefaultGivingUp;

// What each direction of a tunnel may keep of its own of the bytes its peer
// has not taken yet: enough for an interactive tunnel never to wait on the
// budget.
inline constexpr size_t kTunnelAllowance = 16 * 1024;
// What the directions beyond their allowance borrow together, so that some
// sixteen bulk transfers read whole 256 KiB chunks at once.
inline constexpr size_t kTunnelBudget = 4 * 1024 * 1024;

struct TunnelLimits {
  size_t allowance = kTunnelAllowance;
  size_t budget = kTunnelBudget;
};

// The room of all tunnels of one server for the bytes their peers have not
// taken yet: each direction's allowance, the budget they share beyond it,
// and the bytes their buffers hold now (own and borrowed).
struct TunnelRoom {
  // An allowance of nothing would read nothing, and never see the stream end.
  explicit TunnelRoom(TunnelLimits limits) : allowance(std::max<size_t>(limits.allowance, 1)), budget(limits.budget) {}
  const size_t allowance;
  ByteBudget budget;
  std::atomic<size_t> held{0};
};

class LoopbackServer {
 public:
  class Client;
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<Client>)>;
  enum ErrorCode { kBadPort = 1, kBindFailed = 2, kNotReady = 3 };

  // ioThreads: the workers; 0 picks a few by core count.
  explicit LoopbackServer(Handler handler, size_t ioThreads = 0,
                          ConnectionCap::Limits cap = {kMaxConnections, kShedAfter}, TunnelLimits tunnels = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on port (0: any free port) on both loopback addresses and returns
  // the port. Waits at most `limit` for the io thread. Errors: kBadPort
  // ("bad port N"), kBindFailed (the system's text), kNotReady (no text).
  Result<uint16_t> listen(int port, std::chrono::milliseconds limit);
  // Stops accepting; connections already accepted go on. A connection
  // accepted that still waits for a place is closed.
  void close();

  // Connections served (given up ones that have not yet ended included).
  size_t connections() const { return cap_.size(); }
  TunnelRoom& tunnelRoom() { return tunnelRoom_; }
  size_t heldTunnelBytes() const { return tunnelRoom_.held; }

  // The connections' name lookups; their answers go to the workers.
  NameResolver& resolver() { return resolver_; }
  size_t pendingLookups() const { return resolver_.pending(); }
  // 256 KiB that a pump running on the worker of `ex` may use between two
  // suspensions; that worker's thread only.
  std::span<char> scratch(const asio::any_io_executor& ex);
  size_t workerCount() const { return workers_.size(); }

 private:
  struct Worker {
    std::atomic<size_t> connections{0};  // first: the io's connections count on it as they end
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<char> scratch;
    std::thread thread;
  };
  using Acceptors = std::vector<std::shared_ptr<asio::ip::tcp::acceptor>>;
  Result<std::pair<uint16_t, Acceptors>> bindLoopback(uint16_t port);
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  // A client with a place, on the least busy worker; none at the cap, with
  // retryIn set to when a place may be free at the latest.
  std::shared_ptr<Client> admit(std::chrono::nanoseconds& retryIn);
  // Until a place leaves (once waitingForRoom_ counts the caller), close()
  // or the limit; listener thread only.
  asio::awaitable<void> waitForRoom(std::chrono::nanoseconds limit);
  void placeLeft();
  Worker& workerOf(const asio::any_io_executor& ex);
  Worker& leastBusy();

  Handler handler_;
  ConnectionCap cap_;  // before the workers: their connections hold places
  TunnelRoom tunnelRoom_;  // before the workers: their tunnels hold room
  NameResolver resolver_;  // before the workers: stopped before they go
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::steady_timer*> roomWaits_;  // listener thread only
  std::atomic<size_t> waitingForRoom_{0};
  asio::io_context listenerIo_{1};
  asio::executor_work_guard<asio::io_context::executor_type> listenerWork_{asio::make_work_guard(listenerIo_)};
  Acceptors acceptors_;  // listener thread only
  std::thread listenerThread_;
};

// An accepted connection: its socket, on the worker it was handed to, and its
// place in the cap. Shared by the steps that work on it, all on that worker.
// When its place is given up for a newcomer, the socket is closed there and
// the handler is cancelled (an upstream it dials included), so that the
// connection ends at once.
class LoopbackServer::Client {
 public:
  Client(LoopbackServer& server, Worker& worker);
  ~Client();  // the place goes back, and an accept that waits for one hears of it
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bytes just came from the client or went to it: it is quiet from now.
  // False once its place was given up.
  bool heard() { return place_->quiet(); }

  asio::ip::tcp::socket socket;

 private:
  friend class LoopbackServer;
  void giveUp();

  LoopbackServer& server_;
  std::atomic<size_t>& workerConnections_;
  std::unique_ptr<ConnectionCap::Place> place_;
  asio::cancellation_signal cancelHandler_;
};

}  // namespace ostrel::app
