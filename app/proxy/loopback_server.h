// The serial queue of a local proxy: one io thread that runs the listeners on
// 127.0.0.1 and ::1, every accepted connection's coroutine and every timer.
// listen() and close() may be called from any thread; they hand the work to
// the io thread. Destruction stops the thread and ends every connection.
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
  explicit LoopbackServer(Handler handler, size_t blockingThreads = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on port (0: any free port) on both loopback addresses and returns
  // the port. Waits at most `limit` for the io thread. Errors: kBadPort
  // ("bad port N"), kBindFailed (the system's text), kNotReady (no text).
  Result<uint16_t> listen(int port, std::chrono::milliseconds limit);
  // Stops accepting; connections already accepted go on.
  void close();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blockingPool() { return *pool_; }
  // 256 KiB that a pump may use between two suspensions; io thread only.
  std::span<char> scratch() { return scratch_; }

 private:
  using Acceptors = std::vector<std::shared_ptr<asio::ip::tcp::acceptor>>;
  Result<std::pair<uint16_t, Acceptors>> bindLoopback(uint16_t port);
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

  Handler handler_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::vector<char> scratch_;
  Acceptors acceptors_;  // io thread only
  std::thread thread_;
};

}  // namespace ostrel::app
