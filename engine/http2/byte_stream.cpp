/*
 * Opens nonblocking TCP connections and gives blocking-style reads and writes over any ByteStream
 * by waiting through a DialContext whenever a call would block. Dialing a host name resolves it
 * and tries each address in turn, while a literal address skips the lookup. PrefixedStream hands
 * out bytes it already holds before reading from the stream beneath it.
 */
#include "engine/http2/byte_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/ip.h"

namespace ostrel::engine::http2 {

namespace {

// The errno value becomes the error's code as well as its text.
Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err), err); }

Result<std::unique_ptr<ByteStream>> connectAddress(const sockaddr* sa, socklen_t len, const std::string& shown,
                                                   const DialContext& ctx) {
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return sysError("dial tcp " + shown + ": socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A nonblocking connect normally reports EINPROGRESS; the outcome is learnt after waiting for
  // writability.
  if (::connect(fd.get(), sa, len) < 0 && errno != EINPROGRESS) return sysError("dial tcp " + shown + ": connect", errno);
  if (auto w = ctx.wait(fd.get(), POLLOUT); !w) return w.error().wrap("dial tcp " + shown + ": ");
  int err = 0;
  socklen_t errLen = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
  if (err) return sysError("dial tcp " + shown + ": connect", err);
  return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(std::move(fd)));
}

std::string hostPort(const std::string& host, uint16_t port) {
  // IPv6 literals get brackets: ("::1", 443) gives "[::1]:443".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Result<size_t> TcpStream::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    // A return of 0 is passed on unchanged; that is how the end of the stream shows.
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    // kWouldBlock lets writeFull and readSome wait on the fd and retry.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("would block", kWouldBlock);
    return sysError("read tcp", errno);
  }
}

Result<size_t> TcpStream::write(std::span<const uint8_t> data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("would block", kWouldBlock);
    return sysError("write tcp", errno);
  }
}

Result<std::unique_ptr<ByteStream>> dialTcp(const std::string& ip, uint16_t port, const DialContext& ctx) {
  auto addr = IpAddress::parse(ip);
  if (!addr) return Error("dial tcp: invalid address " + ip);
  sockaddr_storage ss{};
  socklen_t len;
  if (addr->unmap().isV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr->unmap().bytes(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr->bytes(), 16);
    len = sizeof *sin6;
  }
  return connectAddress(reinterpret_cast<sockaddr*>(&ss), len, hostPort(addr->unmap().toString(), port), ctx);
}

Result<std::unique_ptr<ByteStream>> dialTcpHost(const std::string& host, uint16_t port, const DialContext& ctx) {
  if (IpAddress::parse(host)) return dialTcp(host, port, ctx);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Error("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  // Frees the lookup result on every return path.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(res, freeaddrinfo);
  Error last("dial tcp " + hostPort(host, port) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto s = connectAddress(ai->ai_addr, ai->ai_addrlen, hostPort(host, port), ctx);
    if (s) return s;
    last = s.error();
    // A cancel or timeout ends the whole dial instead of moving on to the next address, since the
    // same context governs every attempt.
    if (last.code() == kCancelled || last.code() == kTimedOut) break;
  }
  // The last address's error, or "no address" when the lookup gave none.
  return last;
}

Result<void> writeFull(ByteStream& s, std::span<const uint8_t> data, const DialContext& ctx) {
  while (!data.empty()) {
    auto n = s.write(data);
    if (n) {
      data = data.subspan(*n);
      continue;
    }
    if (n.error().code() != kWouldBlock) return n.error();
    // Waits on the events the stream itself asks for, not a fixed POLLOUT.
    if (auto w = ctx.wait(s.fd(), s.writeEvents()); !w) return w.error();
  }
  return {};
}

Result<size_t> readSome(ByteStream& s, std::span<uint8_t> out, const DialContext& ctx) {
  for (;;) {
    auto n = s.read(out);
    // Returns 0 at end of stream without waiting.
    if (n || n.error().code() != kWouldBlock) return n;
    if (auto w = ctx.wait(s.fd(), POLLIN); !w) return w.error();
  }
}

Result<size_t> PrefixedStream::read(std::span<uint8_t> out) {
  // Prefix bytes come first: a call returns only prefix bytes even when out has room for more, and
  // the inner stream is read only once the prefix is used up.
  if (prefix_.empty()) return inner_->read(out);
  size_t n = std::min(out.size(), prefix_.size());
  std::memcpy(out.data(), prefix_.data(), n);
  prefix_.erase(0, n);
  return n;
}

}  // namespace ostrel::engine::http2
