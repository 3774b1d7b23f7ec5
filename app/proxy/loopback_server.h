// The io threads of a local proxy: listeners on 127.0.0.1 and ::1, and a few
// workers (by core count), each an io_context on its own thread. Every
// accepted connection goes to the next worker in turn and stays there with
// its upstream, its pumps and its timers, so a connection's steps never run
// at the same time. listen() and close() may be called from any thread; they
// hand the work to the first worker, which owns the listeners. Destruction
// stops the workers and ends every connection.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <thread>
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

  asio::thread_pool& blockingPool() { return *pool_; }
  // 256 KiB that a pump running on the worker of `ex` may use between two
  // suspensions; that worker's thread only.
  std::span<char> scratch(const asio::any_io_executor& ex);
  size_t workerCount() const { return workers_.size(); }

 private:
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<char> scratch;
    std::thread thread;
  };
  using Acceptors = std::vector<std::shared_ptr<asio::ip::tcp::acceptor>>;
  Result<std::pair<uint16_t, Acceptors>> bindLoopback(uint16_t port);
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::io_context& listenerIo() { return workers_.front()->io; }

  Handler handler_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t nextWorker_ = 0;  // first worker only
  Acceptors acceptors_;    // first worker only
};

}  // namespace ostrel::app
