// Abuse of a local listener from another account: a child process that
// drops to nobody and holds many connections to a loopback port, each sending
// the same bytes and then staying silent. Each connection is opened again
// every `renew`, or at once when `reopenAtOnce` and the server closed it.
// What the server sends is read and dropped, unless `reads` is false: then
// it is never read, and fills the connection's buffers (`receiveBuffer`, when
// set, makes the receiving side's as small as it may).
//
// The child is forked when the object is made, so make it before anything
// starts a thread; the flood begins at start(port).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace ostrel::app::testing {

// Descriptors this process holds now: a coarse count of what a server keeps.
inline size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class NobodyFlood {
 public:
  struct Options {
    size_t connections = 0;
    std::string sent;
    std::chrono::milliseconds renew{4500};
    bool reopenAtOnce = false;
    bool reads = true;
    int receiveBuffer = 0;
  };

  explicit NobodyFlood(Options o) : options_(std::move(o)) {
    int control[2], ready[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(ready[0]);
      ::_exit(runChild(control[0], ready[1]));
    }
    ::close(control[0]);
    ::close(ready[1]);
    control_ = UniqueFd(control[1]);
    ready_ = UniqueFd(ready[0]);
  }
  ~NobodyFlood() {
    control_.reset();  // the child ends at the end of its control pipe
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NobodyFlood(const NobodyFlood&) = delete;
  NobodyFlood& operator=(const NobodyFlood&) = delete;

  // Starts the flood against port; true once every connection was opened
  // (and its bytes sent, as far as the server takes them) as nobody.
  bool start(uint16_t port) {
    if (pid_ <= 0 || ::write(control_.get(), &port, sizeof port) != sizeof port) return false;
    char c = 0;
    return ::read(ready_.get(), &c, 1) == 1 && c == 'r';
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd = -1;
    size_t sent = 0;
    Clock::time_point openedAt{};
  };

  static bool becomeNobody(size_t descriptors) {
    passwd* nobody = ::getpwnam("nobody");
    group* nogroup = ::getgrnam("nogroup");
    if (!nobody || !nogroup) return false;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, descriptors);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(nogroup->gr_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0 && ::getuid() == nobody->pw_uid;
  }

  static void open(Conn& c, uint16_t port, Clock::time_point now, int receiveBuffer) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd >= 0 && receiveBuffer) ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
    }
    c.sent = 0;
    c.openedAt = now;
  }

  static void close(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  int runChild(int control, int ready) {
    uint16_t port = 0;
    if (!becomeNobody(options_.connections + 64)) return 3;
    if (::read(control, &port, sizeof port) != sizeof port) return 0;
    std::vector<Conn> conns(options_.connections);
    const auto started = Clock::now();
    for (auto& c : conns) open(c, port, started, options_.receiveBuffer);
    bool told = false;
    std::vector<pollfd> polled;
    for (;;) {
      const auto now = Clock::now();
      for (auto& c : conns) {
        if (c.fd >= 0 && now - c.openedAt >= options_.renew) close(c);
        if (c.fd < 0 && (options_.reopenAtOnce || now - c.openedAt >= options_.renew))
          open(c, port, now, options_.receiveBuffer);
      }
      if (!told) {
        // Told once every connection's bytes went out (the server took them,
        // or they wait in its queue), or after a second.
        auto out = [&](const Conn& c) { return c.sent == options_.sent.size(); };
        bool sent = std::all_of(conns.begin(), conns.end(), out);
        if (sent || now - started > std::chrono::seconds(1)) told = ::write(ready, "r", 1) == 1;
      }
      polled.assign(1, pollfd{control, POLLIN, 0});
      for (auto& c : conns) {
        const int events = (options_.reads ? POLLIN : 0) | (c.sent < options_.sent.size() ? POLLOUT : 0);
        polled.push_back({c.fd, static_cast<short>(events), 0});
      }
      if (::poll(polled.data(), polled.size(), 20) < 0 && errno != EINTR) return 4;
      if (polled[0].revents) return 0;  // the test is over
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        const short ev = polled[i + 1].revents;
        if (c.fd < 0 || !ev) continue;
        if (ev & POLLOUT) {
          ssize_t n = ::send(c.fd, options_.sent.data() + c.sent, options_.sent.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<size_t>(n);
        }
        if (!options_.reads) {
          if (ev & (POLLERR | POLLHUP)) close(c);
        } else if (ev & (POLLIN | POLLERR | POLLHUP)) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) close(c);
        }
      }
    }
  }

  Options options_;
  pid_t pid_ = -1;
  UniqueFd control_;
  UniqueFd ready_;
};

}  // namespace ostrel::app::testing
