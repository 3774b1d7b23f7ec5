/*
 * Implements UtunDevice's Linux backend on a non-blocking /dev/net/tun descriptor. create() opens
 * the device with offloads first and falls back to the packet-information header, then sets the
 * MTU and makes two eventfds. read() takes queued packets without waiting once it has one, and
 * polls the descriptor with both eventfds only while its batch is empty; a super-segment's
 * segments reach the caller across this and later reads. write() sends one writev per packet in
 * plain mode, or the Coalescer's plan under writeMu_. A shared lock on fdMu_ brackets every use of
 * the descriptor, which close() releases under the exclusive lock.
 */
#include "engine/nativetun/utun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/text.h"

namespace ostrel::engine {

namespace {

std::string errnoText() { return toLower(std::strerror(errno)); }

// Linux's packet-information header: flags, then the EtherType of the packet.
// The kernel drops a written packet whose protocol is 0, so it is set from
// the IP version every time.
void putPacketInfo(uint8_t* header, uint8_t firstByte) {
  // The EtherTypes of IPv6 and IPv4, stored big-endian in bytes 2 and 3.
  uint16_t proto = (firstByte >> 4) == 6 ? 0x86dd : 0x0800;
  header[0] = header[1] = 0;
  header[2] = uint8_t(proto >> 8);
  header[3] = uint8_t(proto);
}

// TUNSETOFFLOAD's UDP segmentation flags (Linux 6.2), absent from older headers.
constexpr unsigned kTunUso4 = 0x20, kTunUso6 = 0x40;

// One packet, whole: a TUN device takes a write entirely or not at all.
Result<void> writeAll(int fd, const iovec* iov, int parts) {
  ssize_t n;
  // Retries only on EINTR; any other failure, EAGAIN included, becomes an error.
  do n = ::writev(fd, iov, parts);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Error(errnoText());
  return {};
}

void signalFd(int fd) {
  uint64_t one = 1;
  // Adds one to the eventfd counter, which stays readable until drained.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

struct SignalOnStop {
  int fd;
  void operator()() const { signalFd(fd); }
};

void drainFd(int fd) {
  uint64_t v;
  // One read resets the eventfd counter to zero.
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

Result<void> setMtu(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Error("socket: " + errnoText());
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(s.get(), SIOCSIFMTU, &ifr) < 0) return Error("set MTU of " + name + ": " + errnoText());
  return {};
}

}  // namespace

Result<void> UtunDevice::open(const std::string& wanted, bool offloads) {
  // Non-blocking, so receive() can tell an empty queue by EAGAIN and read() returns a partial
  // batch instead of waiting.
  fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd_) return Error("open /dev/net/tun: " + errnoText());
  ifreq ifr{};
  // Without IFF_NO_PI: the packet-information header.
  ifr.ifr_flags = IFF_TUN | (offloads ? IFF_NO_PI | IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  // The kernel replaces a %d pattern with a free unit and writes the chosen name back into ifr,
  // which is read below.
  if (::ioctl(fd_.get(), TUNSETIFF, &ifr) < 0) return Error("create TUN device " + wanted + ": " + errnoText());
  if (offloads) {
    unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // The set with USO is tried first; if the kernel refuses it, the TCP-only set is tried.
    uso_ = ::ioctl(fd_.get(), TUNSETOFFLOAD, tcp | kTunUso4 | kTunUso6) == 0;
    if (!uso_ && ::ioctl(fd_.get(), TUNSETOFFLOAD, tcp) < 0) {
      fd_.reset();  // the device goes with its only descriptor
      return Error("TUN offloads refused: " + errnoText());
    }
    vnet_ = true;
    spill_.resize(offload::kMaxSuperPacket);
    // TCP is always coalesced, UDP only when the kernel took USO.
    coalescer_ = offload::Coalescer(true, uso_);
  }
  name_ = ifr.ifr_name;
  return {};
}

Result<std::shared_ptr<UtunDevice>> UtunDevice::create(const std::string& name, int mtu, bool offloads) {
  std::shared_ptr<UtunDevice> d(new UtunDevice);
  std::string wanted = name.empty() || name == "utun" ? "utun%d" : name;
  if (wanted.size() >= IFNAMSIZ) return Error("interface name too long: " + wanted);
  auto opened = d->open(wanted, offloads);
  // A refused offload dropped the first device, so a plain one is made under the same requested
  // name.
  if (!opened && offloads) opened = d->open(wanted, false);
  if (!opened) return opened.error();
  d->mtu_ = mtu;
  if (auto set = setMtu(d->name_, mtu); !set) return set.error();
  d->closeWake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  d->stopWake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d->closeWake_ || !d->stopWake_) return Error("eventfd: " + errnoText());
  return d;
}

UtunDevice::~UtunDevice() { close(); }

void UtunDevice::close() {
  if (closed_.exchange(true)) return;
  signalFd(closeWake_.get());  // never drained: every later poll returns at once
  // Signalling before locking matters: a reader blocked in poll holds the shared lock and releases
  // it only after waking, so the exclusive lock could otherwise wait forever.
  std::unique_lock lock(fdMu_);
  fd_.reset();  // the last descriptor of a TUN device removes it
}

// Reader state is used without a lock, relying on one reader at a time.
Result<bool> UtunDevice::receive(std::span<uint8_t> buf, size_t offset, size_t& size) {
  size = 0;
  uint8_t* at = buf.data() + offset;
  size_t room = buf.size() - offset;
  iovec iov[3];
  int parts = 2;
  size_t head = kUtunHeaderOffset;
  iov[0] = {header_, head};
  iov[1] = {at, room};
  if (vnet_) {
    // What does not fit the buffer (only a super-segment) goes on behind
    // it, so that the whole lies in spill_ once the buffer's part is moved.
    size_t inBuffer = std::min(room, spill_.size());
    head = offload::kVnetHeaderSize;
    iov[0].iov_len = head;
    iov[1].iov_len = inBuffer;
    // Example: with room 1500 and a 20000-byte super-segment, 1500 bytes land in the buffer and
    // 18500 in spill_ from offset 1500.
    iov[2] = {spill_.data() + inBuffer, spill_.size() - inBuffer};
    parts = 3;
  }
  ssize_t n;
  do n = ::readv(fd_.get(), iov, parts);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return false;
    return Error("read " + name_ + ": " + errnoText());
  }
  if (size_t(n) < head) return true;  // a runt without a whole header
  size_t len = size_t(n) - head;
  if (!vnet_) {
    size = len;
    return true;
  }
  auto h = offload::VnetHeader::decode(header_);
  if (h.segmented()) {
    // read() calls receive() only after every split segment is taken, so spill_ is not overwritten
    // while the splitter still refers to it.
    std::memmove(spill_.data(), at, std::min(room, len));
    // A super-segment the splitter rejects is dropped, leaving size 0 and more_ false.
    more_ = splitter_.start(h, {spill_.data(), len});
    if (more_) split_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (len > room) return true;  // more than the buffer holds: dropped
  // The result is ignored: a header pointing outside the packet leaves it unchanged, and it is
  // delivered anyway.
  if (h.flags & offload::VnetHeader::kNeedsCsum) offload::completeChecksum(h, {at, len});
  size = len;
  return true;
}

size_t UtunDevice::takeSplit(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                             size_t count) {
  while (more_ && count < bufs.size()) {
    // A buffer too small for a segment is not counted; that segment is lost and the buffer gets
    // the next one.
    if (size_t n = splitter_.next(bufs[count].subspan(offset))) sizes[count++] = n;
    more_ = !splitter_.done();
  }
  return count;
}

Result<size_t> UtunDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                std::stop_token stop) {
  if (bufs.empty() || sizes.size() < bufs.size()) return size_t(0);
  for (auto b : bufs)
    if (b.size() <= offset) return Error("read " + name_ + ": buffer no larger than its offset");
  std::shared_lock lock(fdMu_);
  // The callback runs at once if stop was already requested, so no request is missed between the
  // check below and poll.
  std::stop_callback<SignalOnStop> onStop(stop, SignalOnStop{stopWake_.get()});
  size_t count = 0;
  for (;;) {
    // Closed and stopped are reported only for an empty batch; packets already placed are returned
    // first.
    if (count == 0 && closed_) return Error("read " + name_ + ": device closed", kDeviceClosed);
    if (count == 0 && stop.stop_requested()) return Error("read " + name_ + ": stopped", kDeviceStopped);
    count = takeSplit(bufs, sizes, offset, count);
    // More only while they are already queued; a batch never waits.
    if (more_ || count == bufs.size() || closed_) return count;
    size_t size = 0;
    auto got = receive(bufs[count], offset, size);
    // An error after some packets is dropped and those packets are returned.
    if (!got) return count > 0 ? Result<size_t>(count) : got.error();
    if (size > 0) sizes[count++] = size;
    // true means a packet was taken, even a dropped one, so another is tried without waiting.
    if (*got) continue;
    if (count > 0) return count;
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {closeWake_.get(), POLLIN, 0}, {stopWake_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Error("poll " + name_ + ": " + errnoText());
    // A stop signalled for an earlier token may still be pending; draining it here makes such a
    // stale wake cost one loop.
    if (fds[2].revents & POLLIN) drainFd(stopWake_.get());
  }
}

Result<size_t> UtunDevice::write(std::span<const std::span<const uint8_t>> packets) {
  std::shared_lock lock(fdMu_);
  // close() sets closed_ before waiting for the exclusive lock, so a writer that sees it false
  // keeps the descriptor until it returns.
  if (closed_) return Error("write " + name_ + ": device closed", kDeviceClosed);
  return vnet_ ? writeOffloaded(packets) : writePlain(packets);
}

Result<size_t> UtunDevice::writePlain(std::span<const std::span<const uint8_t>> packets) {
  size_t written = 0;
  for (auto p : packets) {
    // Empty packets are skipped and not counted.
    if (p.empty()) continue;
    uint8_t info[kUtunHeaderOffset];
    putPacketInfo(info, p[0]);
    iovec iov[2] = {{info, sizeof info}, {const_cast<uint8_t*>(p.data()), p.size()}};
    if (auto w = writeAll(fd_.get(), iov, 2); !w) return Error("write " + name_ + ": " + w.error().message());
    ++written;
  }
  return written;
}

Result<size_t> UtunDevice::writeOffloaded(std::span<const std::span<const uint8_t>> packets) {
  // The coalescer's buffers are shared, so offloaded writes run one at a time, unlike plain ones.
  std::lock_guard lock(writeMu_);
  coalescer_.plan(packets);
  for (size_t i = 0; i < coalescer_.writes(); ++i) {
    auto iov = coalescer_.write(i);
    if (auto w = writeAll(fd_.get(), iov.data(), int(iov.size())); !w)
      return Error("write " + name_ + ": " + w.error().message());
  }
  // Added only after every write succeeded; joined packets count as written, hence the batch size
  // below.
  coalesced_.fetch_add(coalescer_.joined(), std::memory_order_relaxed);
  return packets.size();
}

}  // namespace ostrel::engine
