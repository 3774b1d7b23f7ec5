/*
 * Lets a wait end early when a stop is requested: an eventfd joins the descriptor in each poll,
 * and a stop callback writes to it, so a stop requested mid-sleep wakes the poll at once.
 */
#include "engine/http2/dial_context.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::engine::http2 {

namespace {
int newEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
}  // namespace

DialContext::DialContext(std::stop_token stop, Clock::time_point deadline)
    : stop_(std::move(stop)),
      deadline_(deadline),
      wake_(newEventFd()),
      onStop_(stop_, std::function<void()>([fd = wake_.get()] {
                uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
              })) {}

Result<void> DialContext::wait(int fd, short events) const {
  for (;;) {
    if (stop_.stop_requested()) return Error("operation was canceled", kCancelled);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return Error("i/o timeout", kTimedOut);
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    // The cast truncates, so one millisecond is added to avoid waking just short of the deadline:
    // 1500.7 ms left polls for 1501. Sleeps are capped at 60 s, and the loop then rechecks the
    // clock.
    int n = ::poll(fds, 2, int(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    // Only the watched descriptor ends the wait successfully. A wake or an expired poll loops
    // back, where the stop and deadline checks turn it into an error.
    if (fds[0].revents) return {};
  }
}

}  // namespace ostrel::engine::http2
