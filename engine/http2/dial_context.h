// The bounds of one dial: a deadline and the caller's cancellation. wait()
// sleeps on a descriptor until it is ready, the deadline passes or a stop is
// requested, whichever comes first.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel::engine::http2 {

// Error codes of waits and non-blocking streams.
enum DialErrorCode {
  kWouldBlock = 11,  // EAGAIN: nothing to read or no room to write now
  kTimedOut = 110,   // ETIMEDOUT
  kCancelled = 125,  // ECANCELED
};

class DialContext {
 public:
  using Clock = std::chrono::steady_clock;
  DialContext(std::stop_token stop, Clock::time_point deadline);
  DialContext(const DialContext&) = delete;
  DialContext& operator=(const DialContext&) = delete;

  // Waits for events (POLLIN, POLLOUT) on fd.
  Result<void> wait(int fd, short events) const;
  Clock::time_point deadline() const { return deadline_; }
  std::stop_token stop() const { return stop_; }

 private:
  std::stop_token stop_;
  Clock::time_point deadline_;
  UniqueFd wake_;
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace ostrel::engine::http2
