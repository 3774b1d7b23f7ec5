#include "engine/nativetun/utun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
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
  uint16_t proto = (firstByte >> 4) == 6 ? 0x86dd : 0x0800;
  header[0] = header[1] = 0;
  header[2] = uint8_t(proto >> 8);
  header[3] = uint8_t(proto);
}

void signalFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

struct SignalOnStop {
  int fd;
  void operator()() const { signalFd(fd); }
};

void drainFd(int fd) {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

Result<void> setMtu(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Error("socket: " + errnoText());
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(s.get(), SIOCSIFMTU, &ifr) < 0) return Error("set MTU of " + name + ": " + errnoText());
  return {};
}

}  // namespace

Result<std::shared_ptr<UtunDevice>> UtunDevice::create(const std::string& name, int mtu) {
  std::shared_ptr<UtunDevice> d(new UtunDevice);
  d->fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!d->fd_) return Error("open /dev/net/tun: " + errnoText());
  std::string wanted = name.empty() || name == "utun" ? "utun%d" : name;
  if (wanted.size() >= IFNAMSIZ) return Error("interface name too long: " + wanted);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;  // with the packet-information header
  std::memcpy(ifr.ifr_name, wanted.data(), wanted.size());
  if (::ioctl(d->fd_.get(), TUNSETIFF, &ifr) < 0) return Error("create TUN device " + wanted + ": " + errnoText());
  d->name_ = ifr.ifr_name;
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
  std::unique_lock lock(fdMu_);
  fd_.reset();  // the last descriptor of a TUN device removes it
}

Result<size_t> UtunDevice::readOne(std::span<uint8_t> buf, size_t offset, std::stop_token& stop) {
  uint8_t* at = buf.data() + offset - kUtunHeaderOffset;
  size_t room = buf.size() - (offset - kUtunHeaderOffset);
  for (;;) {
    if (closed_) return Error("read " + name_ + ": device closed", kDeviceClosed);
    if (stop.stop_requested()) return Error("read " + name_ + ": stopped", kDeviceStopped);
    ssize_t n = ::read(fd_.get(), at, room);
    if (n >= ssize_t(kUtunHeaderOffset)) return size_t(n) - kUtunHeaderOffset;
    if (n >= 0) continue;  // a runt without a whole header
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error("read " + name_ + ": " + errnoText());
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {closeWake_.get(), POLLIN, 0}, {stopWake_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Error("poll " + name_ + ": " + errnoText());
    if (fds[2].revents & POLLIN) drainFd(stopWake_.get());
  }
}

Result<size_t> UtunDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                std::stop_token stop) {
  if (offset < kUtunHeaderOffset) return Error("utun read offset below " + std::to_string(kUtunHeaderOffset));
  if (bufs.empty() || sizes.size() < bufs.size()) return size_t(0);
  std::shared_lock lock(fdMu_);
  std::stop_callback<SignalOnStop> onStop(stop, SignalOnStop{stopWake_.get()});
  auto first = readOne(bufs[0], offset, stop);
  if (!first) return first.error();
  sizes[0] = *first;
  size_t count = 1;
  // More only while they are already queued; a batch never waits.
  for (; count < bufs.size(); ++count) {
    uint8_t* at = bufs[count].data() + offset - kUtunHeaderOffset;
    ssize_t n = ::read(fd_.get(), at, bufs[count].size() - (offset - kUtunHeaderOffset));
    if (n < ssize_t(kUtunHeaderOffset)) break;
    sizes[count] = size_t(n) - kUtunHeaderOffset;
  }
  return count;
}

Result<size_t> UtunDevice::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (offset < kUtunHeaderOffset) return Error("utun write offset below " + std::to_string(kUtunHeaderOffset));
  std::shared_lock lock(fdMu_);
  if (closed_) return Error("write " + name_ + ": device closed", kDeviceClosed);
  size_t written = 0;
  for (auto buf : bufs) {
    if (buf.size() <= offset) continue;
    uint8_t* header = buf.data() + offset - kUtunHeaderOffset;
    putPacketInfo(header, buf[offset]);
    ssize_t n;
    do n = ::write(fd_.get(), header, buf.size() - (offset - kUtunHeaderOffset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Error("write " + name_ + ": " + errnoText());
    ++written;
  }
  return written;
}

}  // namespace ostrel::engine
