// The control socket: newline-delimited JSON requests, one reply line each,
// in order. One thread accepts; each connection has a thread of its own,
// because several commands block for seconds (start waits for the previous
// tunnel, probe-exits for its probes) and must not hold up other clients.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/event.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "daemon/protocol.h"

namespace ostrel::daemon {

struct Daemon;

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLine = 1024 * 1024;  // a line and its "\n" must fit
// What all connections together may buffer beyond the kInitialLineBuffer
// each starts with: a few lines of the longest kind at once. A line that
// finds no room left ends its connection, as a line too long does.
inline constexpr size_t kLineBudget = 8 * 1024 * 1024;
// How long accept rests after running out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Bytes shared out among the connections' line buffers.
class LineBudget {
 public:
  explicit LineBudget(size_t bytes) : left_(bytes) {}
  bool take(size_t n);  // false, taking nothing, when fewer are left
  void give(size_t n) { left_ += n; }

 private:
  std::atomic<size_t> left_;
};

class ControlServer {
 public:
  explicit ControlServer(Daemon& d) : d_(d) {}
  ~ControlServer();

  // Replaces whatever is at path with a listening socket owned by the
  // console user, mode 0660.
  Result<void> listen(const std::string& path);
  // Accepts until stop() or a failure that is not for the moment: running out
  // of descriptors, buffers or memory is waited out (logged once for each
  // run of failures).
  Result<void> acceptLoop();
  void stop();

 private:
  struct Conn {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void handleConn(Conn& conn);
  void reapLocked();
  // Serves fd on a thread of its own; false when none can be started.
  bool serve(int fd);

  Daemon& d_;
  UniqueFd listener_;
  LineBudget budget_{kLineBudget};
  std::atomic<bool> stopping_{false};
  OneShot stopped_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

// The socket file gets the owner and group of /dev/console and mode 0660.
void chownSocket(const std::string& path);
// Runs one command and returns its reply.
Reply dispatch(Daemon& d, const std::string& cmd, const std::vector<std::string>& args);
// One reply line: compact JSON and "\n", one write call; failures ignored.
void writeReply(int fd, const Reply& reply);

}  // namespace ostrel::daemon
