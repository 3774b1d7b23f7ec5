/*
 * Implements the address conversions, the socket and the batched I/O declared in the header.
 * UdpSocket::open makes a nonblocking datagram socket with large buffers, don't-fragment probing
 * and GRO, binds it and reads back the bound address, so an ephemeral port becomes known.
 * RecvBatch::receive re-arms its fixed headers on each call, reads with one recvmmsg and splits
 * GRO aggregates into per-datagram spans that stay valid until the next receive. SendBatch hands
 * out slots, commit records each packet's length and destination, and flush groups runs for GSO
 * and sends with sendmmsg until all are out or the socket is full.
 */
#include "engine/quic/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::engine {
namespace {

// 4 << 20 is 4 MiB for each direction; the setsockopt results are ignored.
constexpr int kSocketBufferBytes = 4 << 20;

Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// Don't-fragment on, path MTU left to QUIC's own discovery.
void setDontFragment(int fd, int family) {
  // PROBE sets DF but ignores the kernel's path MTU estimate, so larger probes are still
  // attempted.
  int v = IP_PMTUDISC_PROBE;
  if (family == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    v = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
}

}  // namespace

// Any other family leaves a default address with port 0.
SocketAddress SocketAddress::fromSockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    a.ip = IpAddress::v4(b);
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    a.ip = IpAddress::v6(b);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

socklen_t SocketAddress::toSockaddr(sockaddr_storage& storage) const {
  // Zeroing first makes unused bytes equal, which sameDestination's memcmp relies on.
  std::memset(&storage, 0, sizeof storage);
  if (ip.isV4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip.bytes(), 16);
  return sizeof(sockaddr_in6);
}

std::string SocketAddress::toString() const {
  if (ip.isV4()) return fmt::format("{}:{}", ip.toString(), port);
  return fmt::format("[{}]:{}", ip.toString(), port);
}

Result<UdpSocket> UdpSocket::open(const SocketAddress& local) {
  int family = local.ip.isV4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError("listen udp", errno);
  int buf = kSocketBufferBytes;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setDontFragment(fd.get(), family);
  // Best effort: datagrams of one sender arrive together (see RecvBatch).
  int one = 1;
  // Failure is ignored; without GRO no UDP_GRO cmsg arrives and each buffer is one datagram.
  setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = local.toSockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return errnoError(fmt::format("listen udp {}", local.toString()), errno);
  // len is reset because bind's length was smaller; getsockname yields the kernel's port when
  // local.port was 0.
  len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errnoError("listen udp", errno);
  return UdpSocket(std::move(fd), SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)));
}

Result<UdpSocket> UdpSocket::openFor(const SocketAddress& remote) {
  // An IPv4-mapped remote unmaps to IPv4 and so gets an IPv4 socket, on port 0.
  IpAddress any = remote.ip.unmap().isV4() ? IpAddress::v4(0u) : IpAddress::v6({});
  return open(SocketAddress{any, 0});
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) { return open(local); }

Result<void> UdpSocket::connect(const SocketAddress& remote) {
  SocketAddress peer = remote;
  // An IPv4 socket cannot connect to a mapped IPv6 address; an IPv6 socket keeps remote as given.
  if (local_.ip.isV4()) peer.ip = remote.ip.unmap();
  sockaddr_storage ss;
  socklen_t len = peer.toSockaddr(ss);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return errnoError(fmt::format("dial udp {}", peer.toString()), errno);
  return {};
}

RecvBatch::RecvBatch(size_t count)
    : count_(count),
      buffers_(count * kBufferSize),
      from_(count),
      msgs_(count),
      iovs_(count),
      control_(count),
      packets_(count * kMaxSegments) {}

Result<size_t> RecvBatch::receive(int fd) {
  for (size_t i = 0; i < count_; ++i) {
    // Rebuilt every call because recvmmsg overwrites the name and control lengths and the flags.
    iovs_[i] = {buffers_.data() + i * kBufferSize, kBufferSize};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_control = control_[i].data();
    msgs_[i].msg_hdr.msg_controllen = control_[i].size();
  }
  int n;
  do {
    // With MSG_DONTWAIT this returns at once when the queue is empty; EINTR is retried.
    n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // ICMP errors surface here on a connected socket, each once.
    if (errno == ECONNREFUSED) ++refusals_;
    // These read as zero datagrams, so the caller sees an empty batch.
    if (errno == EAGAIN || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return size_t{0};
    return errnoError("read udp", errno);
  }
  size_t packets = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    // A truncated buffer yields no datagrams at all.
    if (h.msg_flags & MSG_TRUNC) continue;
    size_t length = msgs_[i].msg_len, segment = length;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs_[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
        // E.g. length 3000 with segment 1200 splits at offsets 0, 1200 and 2400 into 1200, 1200
        // and 600 bytes.
        if (gso > 0) segment = static_cast<size_t>(gso);
      }
    }
    const uint8_t* base = buffers_.data() + i * kBufferSize;
    // packets_ holds count * kMaxSegments entries; datagrams past that are dropped.
    for (size_t off = 0; off < length && packets < packets_.size(); off += segment)
      packets_[packets++] = {base + off, std::min(segment, length - off), i};
  }
  return packets;
}

SendBatch::SendBatch(size_t count, size_t size)
    : count_(count),
      size_(size),
      buffers_(count * size),
      to_(count),
      toLen_(count),
      msgs_(count),
      iovs_(count),
      runs_(count),
      control_(count) {}

std::span<uint8_t> SendBatch::slot() {
  // While blocked no slot is given, so the waiting packets go out first.
  if (blocked_ || used_ == count_) return {};
  return {buffers_.data() + used_ * size_, size_};
}

// Precondition: slot() just returned a non-empty span and len fits in it.
void SendBatch::commit(size_t len, const SocketAddress* to) {
  iovs_[used_] = {buffers_.data() + used_ * size_, len};
  // toLen 0 stands for the connected peer; flush then leaves msg_name unset.
  toLen_[used_] = to ? to->toSockaddr(to_[used_]) : 0;
  ++used_;
}

bool SendBatch::sameDestination(size_t a, size_t b) const {
  return toLen_[a] == toLen_[b] && std::memcmp(&to_[a], &to_[b], toLen_[a]) == 0;
}

// Packets from `from` that one segmentation-offload send can carry: the same
// destination, all of the first one's size except the last, which may be
// shorter.
size_t SendBatch::runFrom(size_t from) const {
  size_t segment = iovs_[from].iov_len, total = segment, n = 1;
  // Without GSO every packet is its own message.
  if (!gso_) return 1;
  while (from + n < used_ && n < kMaxSegments && sameDestination(from, from + n)) {
    size_t len = iovs_[from + n].iov_len;
    // E.g. sizes 1200, 1200, 800, 1200 make a run of three; a longer packet ends the run without
    // joining it.
    if (len > segment || total + len > kMaxGsoBytes) break;
    total += len;
    ++n;
    // Only the last segment of a GSO send may be shorter.
    if (len < segment) break;
  }
  return n;
}

Result<void> SendBatch::flush(int fd) {
  while (sent_ < used_) {
    size_t m = 0;
    // Each message's iov points at iovs_[k], so one message spans run consecutive packets.
    for (size_t k = sent_; k < used_; ++m) {
      size_t run = runFrom(k);
      runs_[m] = run;
      msgs_[m] = {};
      msgs_[m].msg_hdr.msg_iov = &iovs_[k];
      msgs_[m].msg_hdr.msg_iovlen = run;
      if (toLen_[k] != 0) {
        msgs_[m].msg_hdr.msg_name = &to_[k];
        msgs_[m].msg_hdr.msg_namelen = toLen_[k];
      }
      if (run > 1) {
        msgs_[m].msg_hdr.msg_control = control_[m].data();
        msgs_[m].msg_hdr.msg_controllen = control_[m].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs_[m].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The kernel cuts the message at the first packet's length.
        uint16_t segment = static_cast<uint16_t>(iovs_[k].iov_len);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      k += run;
    }
    // sendmmsg may send fewer than m messages; the outer loop rebuilds from sent_.
    int r = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        blocked_ = true;
        // used_ and sent_ stay, so the next flush resumes at the first unsent packet.
        return {};
      }
      if (errno == EIO && gso_) {
        gso_ = false;  // the device cannot segment: one packet per message
        continue;
      }
      if (errno == ECONNREFUSED) ++refusals_;
      if (errno == EMSGSIZE || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH ||
          errno == EPERM || errno == EINVAL) {
        // sendmmsg reports an error only when its first message failed, so that message's run is
        // skipped and the rest retried.
        sent_ += runs_[0];  // these are lost; the others still go
        continue;
      }
      return errnoError("write udp", errno);
    }
    for (int i = 0; i < r; ++i) sent_ += runs_[static_cast<size_t>(i)];
  }
  // Everything has gone out: the slots are free again and the batch is unblocked.
  used_ = sent_ = 0;
  blocked_ = false;
  return {};
}

}  // namespace ostrel::engine
