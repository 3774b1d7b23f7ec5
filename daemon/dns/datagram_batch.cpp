/*
 * Splits one buffer into fixed slots, each with its own iovec and source-address storage. receive
 * fills slots from a socket without waiting: on Linux with a single recvmmsg call, elsewhere with
 * one recvmsg call per slot. It records each datagram's size and sender length, which data and
 * source then read.
 */
#include "daemon/dns/datagram_batch.h"

#include <cerrno>

namespace ostrel::daemon::dns {

// The buffer is left uninitialised. Slot i starts at i*slotSize, so with 16 slots of 512 bytes the
// buffer is 8192 bytes and slot 3 starts at 1536.
DatagramBatch::DatagramBatch(size_t slots, size_t slotSize)
    : slots_(slots),
      slotSize_(slotSize),
      buf_(std::make_unique_for_overwrite<char[]>(slots * slotSize)),
      sizes_(slots),
      from_(slots),
      fromLen_(slots),
      iov_(slots) {
  for (size_t i = 0; i < slots; ++i) iov_[i] = {buf_.get() + i * slotSize, slotSize};
#if defined(__linux__)
  msgs_.resize(slots);
  for (size_t i = 0; i < slots; ++i) {
    // These headers point into iov_ and from_, which are sized once here and never resized, so the
    // pointers stay valid.
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &from_[i];
  }
#endif
}

#if defined(__linux__)

size_t DatagramBatch::receive(int fd, std::error_code& ec) {
  // The kernel overwrote each msg_namelen with the last sender's length, so it is reset to the
  // full storage size before every call.
  for (auto& m : msgs_) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  int n;
  do n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  ec.clear();
  if (n < 0) {
    // EINTR is retried; an empty queue (EAGAIN) returns 0 with ec clear rather than as an error.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, std::system_category());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    sizes_[i] = msgs_[i].msg_len;
    fromLen_[i] = msgs_[i].msg_hdr.msg_namelen;
  }
  return static_cast<size_t>(n);
}

#else

size_t DatagramBatch::receive(int fd, std::error_code& ec) {
  ec.clear();
  size_t i = 0;
  for (; i < slots_; ++i) {
    fromLen_[i] = sizeof from_[i];
    msghdr h{};
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_name = &from_[i];
    h.msg_namelen = fromLen_[i];
    ssize_t n;
    do n = ::recvmsg(fd, &h, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      // An error after the first datagram only ends the loop, so the datagrams already read are
      // returned; only an error on the first read is reported in ec.
      if (errno != EAGAIN && errno != EWOULDBLOCK && i == 0) ec.assign(errno, std::system_category());
      break;
    }
    sizes_[i] = static_cast<size_t>(n);
    fromLen_[i] = h.msg_namelen;
  }
  return i;
}

#endif

}  // namespace ostrel::daemon::dns
