// The UDP socket under a QUIC connection, with batched receive (recvmmsg)
// and send (sendmmsg) into fixed buffers allocated once.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/ip.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel::engine {

// An IP address and a port.
struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;

  static SocketAddress fromSockaddr(const sockaddr* sa);
  // Fills storage for a socket of the address's own family; returns the length.
  socklen_t toSockaddr(sockaddr_storage& storage) const;
  // "192.0.2.1:443", "[2001:db8::1]:443".
  std::string toString() const;

  auto operator<=>(const SocketAddress&) const = default;
};

class UdpSocket {
 public:
  // An ephemeral port on the any-address of the family that reaches remote:
  // IPv4 for IPv4 and IPv4-mapped addresses, IPv6 otherwise.
  static Result<UdpSocket> openFor(const SocketAddress& remote);
  static Result<UdpSocket> bind(const SocketAddress& local);

  // Only datagrams from remote are received after this; remote is unmapped
  // for an IPv4 socket.
  Result<void> connect(const SocketAddress& remote);

  int fd() const { return fd_.get(); }
  const SocketAddress& local() const { return local_; }
  void close() { fd_.reset(); }

 private:
  UdpSocket(UniqueFd fd, SocketAddress local) : fd_(std::move(fd)), local_(local) {}
  static Result<UdpSocket> open(const SocketAddress& local);

  UniqueFd fd_;
  SocketAddress local_;
};

// Datagrams received in batches: one recvmmsg(2) fills up to count
// buffers, and with UDP GRO (on for our sockets where the kernel has it)
// one buffer may hold several datagrams of one sender, which are split
// again here. Buffers are sized for the largest GRO aggregate.
class RecvBatch {
 public:
  static constexpr size_t kBufferSize = 65535;
  explicit RecvBatch(size_t count);

  // Receives what is queued without blocking and returns the number of
  // datagrams; 0 when nothing is. Datagrams cut off by a buffer are dropped.
  // An ICMP error that the kernel reports instead of datagrams (on a
  // connected socket) is no failure: it is counted in refusals() when it is
  // a port unreachable, and otherwise left to QUIC's timers.
  Result<size_t> receive(int fd);
  // Port-unreachable answers seen since the last call.
  size_t takeRefusals() { return std::exchange(refusals_, 0); }
  std::span<const uint8_t> data(size_t i) const { return {packets_[i].data, packets_[i].length}; }
  SocketAddress from(size_t i) const {
    return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&from_[packets_[i].message]));
  }

 private:
  struct Packet {
    const uint8_t* data;
    size_t length;
    size_t message;
  };
  // At most this many datagrams in one GRO aggregate.
  static constexpr size_t kMaxSegments = 64;

  size_t count_;
  size_t refusals_ = 0;
  std::vector<uint8_t> buffers_;
  std::vector<sockaddr_storage> from_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iovs_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> control_;
  std::vector<Packet> packets_;
};

// Packets written into fixed slots, sent together: one sendmmsg(2) per
// flush, and runs of equal-sized packets to one destination as one message
// that the kernel segments (UDP GSO; off for good once a device refuses it).
// When the socket is full the unsent packets stay for the next writable
// event.
class SendBatch {
 public:
  SendBatch(size_t count, size_t size);

  // The next free slot; empty when the batch is full or still blocked.
  std::span<uint8_t> slot();
  // The slot now holds len bytes for to (nullptr: the connected peer).
  void commit(size_t len, const SocketAddress* to = nullptr);
  // Sends every committed packet it can. Packets the kernel refuses for good
  // (too large, unreachable) count as sent: QUIC treats them as lost.
  Result<void> flush(int fd);
  // Port-unreachable answers the kernel reported on sending, since the last
  // call (see RecvBatch).
  size_t takeRefusals() { return std::exchange(refusals_, 0); }
  // The socket was full; wait until it is writable, then flush again.
  bool blocked() const { return blocked_; }
  bool empty() const { return used_ == 0; }
  size_t slotSize() const { return size_; }

 private:
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxGsoBytes = 65000;
  bool sameDestination(size_t a, size_t b) const;
  size_t runFrom(size_t from) const;

  size_t count_, size_;
  size_t used_ = 0, sent_ = 0;
  size_t refusals_ = 0;
  bool blocked_ = false;
  bool gso_ = true;
  std::vector<uint8_t> buffers_;
  std::vector<sockaddr_storage> to_;
  std::vector<socklen_t> toLen_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iovs_;
  std::vector<size_t> runs_;  // packets in each message of a flush
  std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> control_;
};

}  // namespace ostrel::engine
