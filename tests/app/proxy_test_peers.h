// Real peers for the proxy tests: a small HTTP origin that records every byte
// it receives, one that answers only at the end of the client's stream, a
// bulk source, a source of a stream whose every byte can be checked,
// microsocks started on a free port, curl runs and a raw client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"

namespace ostrel::app::testing {

using namespace std::chrono_literals;

inline UniqueFd listenLoopback(uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 128) != 0) return {};
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port that was free a moment ago (for peers that cannot take port 0).
inline uint16_t freePort() {
  UniqueFd fd = listenLoopback();
  return localPort(fd.get());
}

// Sets a socket buffer (SO_SNDBUF or SO_RCVBUF) past the system's cap
// where the test may (as root), else as far as the cap allows.
inline void forceBuffer(int fd, int option, int bytes) {
  int forced = option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

// receiveBuffer: set before the handshake, so that the window can use it.
inline UniqueFd connectLoopback(uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0) {
  bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer) forceBuffer(fd.get(), SO_RCVBUF, receiveBuffer);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sa.sin6_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  return rc == 0 ? std::move(fd) : UniqueFd();
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One read of what is there (waiting at most limit); empty at the end.
inline std::string readSome(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads until the peer closes, `want` bytes arrived, or the time is up.
inline std::string readFor(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX, bool* closed = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Answers every request with "<name> <request line>" and closes, as a
// server asked for "Connection: close" does; records what each connection
// received, up to the client's close.
class OriginServer {
 public:
  explicit OriginServer(std::string name) : name_(std::move(name)), listener_(listenLoopback()) {
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~OriginServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until n connections have ended.
  bool waitConnections(size_t n, std::chrono::milliseconds limit = 3s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (received().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      conns_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }
  void serve(UniqueFd fd) {
    std::string got;
    size_t headEnd;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
      std::string more = readSome(fd.get(), 3s);
      if (more.empty()) break;
      got += more;
    }
    if (headEnd != std::string::npos) {
      std::string requestLine = got.substr(0, got.find("\r\n"));
      std::string body = name_ + " " + requestLine;
      sendAll(fd.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
      ::shutdown(fd.get(), SHUT_WR);
      got += readFor(fd.get(), 2s);
    }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(got));
  }

  std::string name_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<std::thread> conns_;  // accept thread only, joined at the end
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

// Answers only once the client has ended its stream, as a server that reads
// a request to its end does: an HTTP answer whose body is everything it
// received. One connection at a time.
class EndOfStreamServer {
 public:
  EndOfStreamServer() : listener_(listenLoopback()) {
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) return;
        bool ended = false;
        std::string got = readFor(fd.get(), 3s, SIZE_MAX, &ended);
        if (!ended) continue;
        sendAll(fd.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) +
                              "\r\nConnection: close\r\n\r\n" + got);
      }
    });
  }
  ~EndOfStreamServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends to every connection as fast as it is taken, until the connection
// closes, the limit passes or the server goes. The bytes come from memory
// pages handed to the socket without a copy, and a large send buffer keeps
// the transfer going while this thread waits for a core, so the source is
// never the slow side of a transfer.
class BulkSource {
 public:
  explicit BulkSource(std::chrono::milliseconds limit) : listener_(listenLoopback()), limit_(limit) {
    ::signal(SIGPIPE, SIG_IGN);  // sendfile has no MSG_NOSIGNAL; a closed peer is an error value
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~BulkSource() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] {
        UniqueFd conn(fd);
        constexpr size_t kBlock = 4 << 20;
        forceBuffer(conn.get(), SO_SNDBUF, 32 << 20);
        UniqueFd pages(::memfd_create("bulk", MFD_CLOEXEC));
        if (::ftruncate(pages.get(), kBlock) != 0) return;
        auto end = std::chrono::steady_clock::now() + limit_;
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
          off_t offset = 0;
          if (::sendfile(conn.get(), pages.get(), &offset, kBlock) <= 0) return;
        }
      });
    }
  }

  UniqueFd listener_;
  std::chrono::milliseconds limit_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<std::thread> conns_;  // accept thread only, joined at the end
};

// An endless stream of 32-bit big-endian counters, repeating every MiB: a
// reader that finds a byte out of place knows that bytes were lost (no
// tunnel holds a whole MiB of a direction).
inline const std::string& countingBlock() {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i / 4) >> (8 * (3 - i % 4)));
    return b;
  }();
  return block;
}

// Reads `bytes` of the counting stream from its start; false when a byte is
// out of place, the stream ends or the time is up.
inline bool readCounting(int fd, size_t bytes, std::chrono::milliseconds limit) {
  const std::string& block = countingBlock();
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (size_t at = 0; at < bytes;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, bytes - at), 0);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i, ++at)
      if (buf[i] != block[at % block.size()]) return false;
  }
  return true;
}

// Sends the counting stream to every connection it accepts, as fast as each
// takes it, from one thread with the system's usual buffers, until the
// connection closes or the object goes. It takes a listener made beforehand,
// so that a flood forked before any thread can name its port.
class CountingSource {
 public:
  explicit CountingSource(UniqueFd listener = listenLoopback()) : listener_(std::move(listener)) {
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] { run(); });
  }
  ~CountingSource() {
    stopping_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  struct Conn {
    UniqueFd fd;
    size_t sent = 0;
  };
  void run() {
    const std::string& block = countingBlock();
    std::vector<Conn> conns;
    std::vector<pollfd> polled;
    while (!stopping_) {
      polled.assign(1, pollfd{listener_.get(), POLLIN, 0});
      for (auto& c : conns) polled.push_back({c.fd.get(), POLLOUT, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      if (polled[0].revents & POLLIN) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) conns.push_back({UniqueFd(fd)});
      }
      for (size_t i = 0; i + 1 < polled.size(); ++i) {
        if (!polled[i + 1].revents) continue;
        Conn& c = conns[i];
        size_t at = c.sent % block.size();
        ssize_t n = ::send(c.fd.get(), block.data() + at, block.size() - at, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
      }
      std::erase_if(conns, [](const Conn& c) { return !c.fd.valid(); });
    }
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// microsocks on a free loopback port, for as long as the object lives.
class Microsocks {
 public:
  Microsocks() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      Child::Options o;
      o.out = o.err = Child::Stream::Null;
      auto child = Child::spawn("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port_)}, o);
      if (!child) return;
      child_.emplace(std::move(*child));
      for (int i = 0; i < 200 && !ready_; ++i) {
        if (connectLoopback(port_)) ready_ = true;
        else std::this_thread::sleep_for(10ms);
      }
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  std::optional<Child> child_;  // killed and reaped with the object
  uint16_t port_ = 0;
  bool ready_ = false;
};

inline RunResult curl(std::vector<std::string> args) {
  RunOptions o;
  o.output = OutputMode::Separate;
  o.timeout = 15s;
  Environment env = currentEnvironment();
  for (const char* k : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetEnv(env, k);
  o.environment = std::move(env);
  args.insert(args.begin(), {"-sS", "--max-time", "10"});
  return runProcess("/usr/bin/curl", args, o);
}

}  // namespace ostrel::app::testing
