// A UDP relay on loopback in front of one server, for tests of a path that
// goes dead: every client address is a flow with an upstream socket of its
// own, as behind a NAT. silenceFlows() makes every flow that exists then
// drop all its datagrams both ways from that moment on, without a reset or
// an ICMP answer, as an edge that died without a word; flows that begin
// later are carried, as a reconnect reaches a live edge.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "engine/quic/udp_socket.h"

namespace ostrel::testing {

class UdpRelay {
 public:
  // target is an IPv4 loopback address.
  explicit UdpRelay(engine::SocketAddress target) : target_(target) {
    front_ = plainSocket();
    sockaddr_storage any{};
    socklen_t len = engine::SocketAddress{*IpAddress::parse("127.0.0.1"), 0}.toSockaddr(any);
    if (::bind(front_.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) return;
    len = sizeof any;
    ::getsockname(front_.get(), reinterpret_cast<sockaddr*>(&any), &len);
    address_ = engine::SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&any));
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  engine::SocketAddress address() const { return address_; }
  void silenceFlows() {
    std::lock_guard lock(mu_);
    for (auto& f : flows_) f.silent = true;
  }
  // Datagrams larger than this are dropped, as on a path of a smaller MTU.
  void dropLargerThan(size_t bytes) { largest_ = bytes; }
  size_t flows() const {
    std::lock_guard lock(mu_);
    return flows_.size();
  }

 private:
  struct Flow {
    sockaddr_storage client{};
    socklen_t clientLen = 0;
    UniqueFd upstream;
    bool silent = false;
  };

  // Without UDP GRO, so that every receive is one datagram.
  static UniqueFd plainSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

  void run(std::stop_token stop) {
    std::array<uint8_t, 65536> buf;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{front_.get(), POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& f : flows_) fds.push_back({f.upstream.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) fromClient(buf);
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Flow& f = flows_[i - 1];
        ssize_t n = ::recv(f.upstream.get(), buf.data(), buf.size(), 0);
        if (n > 0 && !f.silent && size_t(n) <= largest_)
          (void)::sendto(front_.get(), buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&f.client), f.clientLen);
      }
    }
  }

  void fromClient(std::array<uint8_t, 65536>& buf) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(front_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    Flow* flow = nullptr;
    for (auto& f : flows_)
      if (f.clientLen == len && std::memcmp(&f.client, &from, len) == 0) flow = &f;
    if (!flow) {
      Flow f;
      f.client = from;
      f.clientLen = len;
      f.upstream = plainSocket();
      sockaddr_storage to{};
      socklen_t toLen = target_.toSockaddr(to);
      if (::connect(f.upstream.get(), reinterpret_cast<sockaddr*>(&to), toLen) != 0) return;
      flow = &flows_.emplace_back(std::move(f));
    }
    if (!flow->silent && size_t(n) <= largest_) (void)::send(flow->upstream.get(), buf.data(), size_t(n), 0);
  }

  engine::SocketAddress target_, address_;
  UniqueFd front_;
  std::atomic<size_t> largest_{SIZE_MAX};
  mutable std::mutex mu_;
  std::vector<Flow> flows_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace ostrel::testing
