// Small pieces shared by the proxy's coroutines: the completion token that
// reports errors as values, and the deadline that bounds every network wait.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::daemon::dns {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// co_await op(..., nothrow) yields a tuple (error_code, results...).
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Runs onExpire when the time passes before the Deadline goes away. onExpire
// closes what the wait is blocked on, so it must own (share) that object:
// the timer's handler may run after the waiting coroutine has finished.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, Duration after, std::function<void()> onExpire)
      : timer_(ex, after), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([fired = fired_, onExpire = std::move(onExpire)](const asio::error_code& ec) {
      if (ec) return;
      *fired = true;
      onExpire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { timer_.cancel(); }

  bool expired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// Closes a socket, ignoring errors (it may be closed already).
template <class Socket>
void closeQuietly(Socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

}  // namespace ostrel::daemon::dns
