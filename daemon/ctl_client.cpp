/*
 * Client side of the control socket: one request per connection, answered by one reply line.
 * connectUnix bounds the connect by the send time-out; dialOnce then writes the request line and
 * reads the reply line against a single exchange deadline, waiting in waitReady before each
 * non-blocking send or recv. RunClient builds the request from command-line words, prints the
 * reply and turns it into an exit status.
 */
#include "daemon/ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "common/unique_fd.h"

namespace ostrel::daemon {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) { return toLower(std::strerror(err)); }

// The length check leaves room for the terminating NUL that the zeroed sockaddr_un supplies after
// the copied path.
Result<UniqueFd> connectUnix(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("dial unix " + path + ": invalid argument");
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("dial unix " + path + ": socket: " + errnoText(errno));
  // A Unix-socket connect blocks only on a full backlog, bounded by the send time-out.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    // A connect cut short by the send time-out on a full backlog fails with EAGAIN or EINPROGRESS,
    // and is reported as a time-out.
    std::string cause = (err == EAGAIN || err == EINPROGRESS) ? "i/o timeout" : errnoText(err);
    return Error("dial unix " + path + ": connect: " + cause);
  }
  return fd;
}

// Waits until fd is ready for events or the deadline passes.
Result<void> waitReady(int fd, short events, Clock::time_point deadline, const std::string& what) {
  for (;;) {
    // Rounding up keeps poll from being handed zero while time is still left; after a poll that
    // timed out, the next pass finds none left and returns the error.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error(what + ": i/o timeout");
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // Readiness includes hang-up and error events; the send or recv that follows reports them.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Error(what + ": " + errnoText(errno));
  }
}

}  // namespace

Result<Reply> dialOnce(const std::string& sockPath, const std::string& cmd, const std::vector<std::string>& args,
                       const DialLimits& limits) {
  auto conn = connectUnix(sockPath, limits.connect);
  if (!conn) return Error("connect " + sockPath + ": " + conn.error().message() + " (is ostreld installed/running?)");
  int fd = conn->get();
  // One deadline covers both writing the request and reading the whole reply.
  auto deadline = Clock::now() + limits.exchange;
  const std::string label = "unix " + sockPath;

  std::string line = encodeLine(toJson(Request{cmd, args})) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    if (auto ready = waitReady(fd, POLLOUT, deadline, "write " + label); !ready) return ready.error();
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error("write " + label + ": " + errnoText(errno));
    // A partial send keeps the unsent rest for the next pass.
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string buf;
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      // Only the first line counts; anything after its newline is dropped.
      buf.resize(nl);
      break;
    }
    // The room computed below never lets the buffer pass maxReplyLine: with a limit of 100000 and
    // 60000 bytes held, at most 40000 more are read.
    if (buf.size() >= limits.maxReplyLine) return Error("read " + label + ": reply line too long");
    if (auto ready = waitReady(fd, POLLIN, deadline, "read " + label); !ready) return ready.error();
    char chunk[65536];
    size_t room = std::min(sizeof chunk, limits.maxReplyLine - buf.size());
    ssize_t n = ::recv(fd, chunk, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error("read " + label + ": " + errnoText(errno));
    if (n == 0) {
      // A peer that closes before sending anything is an error, not an empty line.
      if (buf.empty()) return Error("empty reply");
      break;  // a last line without "\n" still counts
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  // A trailing carriage return is dropped, so a line ending in CRLF decodes too.
  if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  auto reply = decodeReply(buf);
  if (!reply) return Error("bad reply: " + reply.error().message() + " (" + goQuote(trimView(buf)) + ")");
  return reply;
}

int RunClient(const std::string& sockPath, const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
              const DialLimits& limits) {
  // Exit status 2 means a usage error, 1 a failed exchange or a reply that is not ok, and 0
  // success.
  if (args.empty()) {
    std::fputs("usage: ostreld ctl <status|stats|start|stop|restart|dns|exclude|include|ping>\n", err);
    return 2;
  }
  const std::string& cmd = args[0];
  auto reply = dialOnce(sockPath, cmd, std::vector<std::string>(args.begin() + 1, args.end()), limits);
  if (!reply) {
    std::fprintf(err, "%s\n", reply.error().message().c_str());
    return 1;
  }
  auto printStatus = [&] {
    if (reply->status) std::fputs(encodeIndented(toJson(*reply->status)).c_str(), out);
  };
  // A refused command still prints its status record, when one came with the reply.
  if (!reply->ok) {
    std::fprintf(err, "%s\n", reply->msg.c_str());
    printStatus();
    return 1;
  }
  if (!reply->msg.empty()) std::fprintf(out, "%s\n", reply->msg.c_str());
  if (cmd == "stats" && reply->stats) std::fputs(encodeIndented(toJson(*reply->stats)).c_str(), out);
  // These commands also print the status record after their message.
  static const char* withStatus[] = {"status", "ping", "start", "stop", "restart", "dns", "exclude", "include"};
  for (const char* c : withStatus)
    if (cmd == c) printStatus();
  return 0;
}

}  // namespace ostrel::daemon
