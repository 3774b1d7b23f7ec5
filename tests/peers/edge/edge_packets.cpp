#include "tests/peers/edge/edge_packets.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "engine/connectip/packet.h"

namespace ostrel::edge {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void fixIcmpv6Checksum(Bytes& p) {
  size_t len = p.size() - 40;
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  pseudo.insert(pseudo.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 58});
  p[42] = p[43] = 0;
  pseudo.insert(pseudo.end(), p.begin() + 40, p.end());
  put16(&p[42], engine::connectip::internetChecksum(pseudo));
}

}  // namespace

Bytes echoReply(std::span<const uint8_t> packet) {
  Bytes p(packet.begin(), packet.end());
  if ((p[0] >> 4) == 4) {
    std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (p[9] == 1 && p.size() >= ihl + 8 && p[ihl] == 8) {
      p[ihl] = 0;  // echo reply
      p[ihl + 2] = p[ihl + 3] = 0;
      put16(&p[ihl + 2], engine::connectip::internetChecksum(std::span(p).subspan(ihl)));
    }
  } else {
    std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
    if (p[6] == 58 && p.size() >= 48 && p[40] == 128) {
      p[40] = 129;
      fixIcmpv6Checksum(p);
    }
  }
  return p;
}

Result<std::unique_ptr<EdgeTun>> EdgeTun::open(const std::string& name, Sink sink) {
  std::unique_ptr<EdgeTun> t(new EdgeTun);
  t->fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!t->fd_) return Error(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN;  // with the packet-information header
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(t->fd_.get(), TUNSETIFF, &ifr) < 0) return Error(std::string("TUNSETIFF: ") + std::strerror(errno));
  t->name_ = ifr.ifr_name;
  t->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  t->sink_ = std::move(sink);
  t->reader_ = std::thread([raw = t.get()] { raw->readLoop(); });
  return t;
}

EdgeTun::~EdgeTun() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

void EdgeTun::readLoop() {
  uint8_t buf[65536 + 4];
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 4) sink_(std::span<const uint8_t>(buf + 4, size_t(n - 4)));
  }
}

Result<void> EdgeTun::write(std::span<const uint8_t> packet) {
  uint8_t buf[65536 + 4];
  if (packet.size() > 65536) return Error("packet too large");
  uint16_t proto = (packet[0] >> 4) == 6 ? 0x86dd : 0x0800;  // protocol 0 would be dropped
  buf[0] = buf[1] = 0;
  put16(buf + 2, proto);
  std::memcpy(buf + 4, packet.data(), packet.size());
  if (::write(fd_.get(), buf, packet.size() + 4) < 0) return Error(std::string("write tun: ") + std::strerror(errno));
  return {};
}

}  // namespace ostrel::edge
