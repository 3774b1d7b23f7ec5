// The io threads of a local proxy: one that runs the listeners on 127.0.0.1
// and ::1, and a few workers (by core count), each an io_context on its own
// thread. Every accepted connection goes to the worker with the fewest
// connections and stays there with its upstream, its pumps and its timers,
// so a connection's steps never run at the same time, and a new connection
// finds an idle worker while others are busy with bulk transfers. listen()
// and close() may be called from any thread; they hand the work to the
// listener thread. Destruction stops the threads and ends every connection.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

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

#include "common/result.h"

namespace ostrel::app {

class LoopbackServer {
 public:
  using Handler = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  enum ErrorCode { kBadPort = 1, kBindFailed = 2, kNotReady = 3 };

  // blockingThreads: a pool for calls that block (name lookups); 0 for none.
  // ioThreads: the workers; 0 picks a few by core count.
  explicit LoopbackServer(Handler handler, size_t blockingThreads = 0, size_t ioThreads = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on port (0: any free port) on both loopback addresses and returns
  // the port. Waits at most `limit` for the io thread. Errors: kBadPort
  // ("bad port N"), kBindFailed (the system's text), kNotReady (no text).
  Result<uint16_t> listen(int port, std::chrono::milliseconds limit);
  // Stops accepting; connections already accepted go on.
  void close();

  // Counts a connection on its worker for as long as it lives.
  class Lease {
   public:
    explicit Lease(std::atomic<size_t>* count) : count_(count) { ++*count_; }
    Lease(Lease&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (count_) --*count_;
    }

   private:
    std::atomic<size_t>* count_;
  };
  // A lease on the worker of `ex`, for what outlives the accepted
  // connection's handler (its tunnel).
  Lease lease(const asio::any_io_executor& ex);

  asio::thread_pool& blockingPool() { return *pool_; }
  // 256 KiB that a pump running on the worker of `ex` may use between two
  // suspensions; that worker's thread only.
  std::span<char> scratch(const asio::any_io_executor& ex);
  size_t workerCount() const { return workers_.size(); }

 private:
  struct Worker {
    std::atomic<size_t> connections{0};  // first: the io's handlers hold leases on it
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<char> scratch;
    std::thread thread;
  };
  using Acceptors = std::vector<std::shared_ptr<asio::ip::tcp::acceptor>>;
  Result<std::pair<uint16_t, Acceptors>> bindLoopback(uint16_t port);
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  Worker& workerOf(const asio::any_io_executor& ex);
  Worker& leastBusy();

  Handler handler_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<std::unique_ptr<Worker>> workers_;
  asio::io_context listenerIo_{1};
  asio::executor_work_guard<asio::io_context::executor_type> listenerWork_{asio::make_work_guard(listenerIo_)};
  Acceptors acceptors_;  // listener thread only
  std::thread listenerThread_;
};

}  // namespace ostrel::app
