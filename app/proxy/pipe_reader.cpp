/*
 * One thread polls the pipe and an eventfd together and passes each read of up to 64 KiB straight
 * to the handler. stop() writes to the eventfd to end the loop and then joins the thread. ended_
 * is signalled only when the loop leaves by end of file or by a read or poll error, not by stop().
 * That is why waitEnd() reports that the writers are gone.
 */
#include "app/proxy/pipe_reader.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace ostrel::app {

namespace {
constexpr size_t kChunkSize = 64 * 1024;
}

PipeReader::PipeReader(UniqueFd readEnd, ChunkHandler handler)
    : fd_(std::move(readEnd)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler_(std::move(handler)) {
  // The thread starts in the body, after every member it reads has been initialised.
  thread_ = std::thread([this] { run(); });
}

PipeReader::~PipeReader() { stop(); }

void PipeReader::stop() {
  // A second stop(), or the destructor after stop(), finds the thread already joined and does
  // nothing.
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

bool PipeReader::waitEnd(std::chrono::milliseconds limit) const { return ended_.waitFor(limit); }

void PipeReader::run() {
  std::vector<char> buf(kChunkSize);
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The eventfd is checked before any read, so stop() wins even while data is waiting, and
    // ended_ stays unsignalled.
    if (p[1].revents) return;  // stopped: the pipe may still have writers
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      handler_(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  ended_.signal();
}

}  // namespace ostrel::app
