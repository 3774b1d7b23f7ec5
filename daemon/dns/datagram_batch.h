// Reads the datagrams queued on a socket with as few system calls as the
// system allows (recvmmsg on Linux): one call per wake-up takes a burst.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::daemon::dns {

class DatagramBatch {
 public:
  // slots datagrams of up to slotSize bytes each per call.
  DatagramBatch(size_t slots, size_t slotSize);

  // Takes what is queued without waiting: how many came (0 when none). A
  // count below slots() means the queue was empty after them.
  size_t receive(int fd, std::error_code& ec);

  size_t slots() const { return slots_; }
  std::string_view data(size_t i) const { return {buf_.get() + i * slotSize_, sizes_[i]}; }
  // The sender (for unconnected sockets).
  const sockaddr* source(size_t i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
  socklen_t sourceLength(size_t i) const { return fromLen_[i]; }

 private:
  size_t slots_, slotSize_;
  std::unique_ptr<char[]> buf_;  // untouched pages cost no memory
  std::vector<size_t> sizes_;
  std::vector<sockaddr_storage> from_;
  std::vector<socklen_t> fromLen_;
  std::vector<iovec> iov_;
#if defined(__linux__)
  std::vector<mmsghdr> msgs_;
#endif
};

}  // namespace ostrel::daemon::dns
