// The control socket: newline-delimited JSON requests, one reply line each,
// in order. One thread accepts; each connection has a thread of its own,
// because several commands block for seconds (start waits for the previous
// tunnel, probe-exits for its probes) and must not hold up other clients.
// Clients get a bounded time for each turn of theirs, and a bounded number of
// them are served at once, so that silent ones cannot take every descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/byte_budget.h"
#include "common/connection_cap.h"
#include "common/event.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "daemon/line_framer.h"
#include "daemon/protocol.h"

namespace ostrel::daemon {

struct Daemon;

// What all connections together may buffer beyond the kInitialLineBuffer
// each starts with: a few lines of the longest kind at once. A line that
// finds no room left ends its connection, as a line too long does.
inline constexpr size_t kLineBudget = 8 * 1024 * 1024;
// How long accept rests after running out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Every wait on a client ends within this: from the connect, or from the end
// of the command before, the client must take its reply and complete its next
// line. The clock stands still while a command runs, and the app and ctl
// write their line as soon as they connect, so no exchange of theirs comes near it.
inline constexpr std::chrono::milliseconds kClientTimeLimit{30000};
// Connections served at once. Each holds a descriptor and a thread; the
// descriptors beyond stay free for the daemon's own work (route(8), DNS).
inline constexpr size_t kMaxConnections = 64;
// At the cap a newcomer takes the place of the connection whose client has
// been quiet longest, once it has been quiet this long: a client that talks
// is never long without a place. A connection whose command runs is never
// given up; while all are at work, newcomers wait in the listen queue, and
// the next connection whose command ends closes after its reply, leaving its
// place to one of them.
inline constexpr std::chrono::milliseconds kShedAfter{1000};
// Connections given up that may be ending at once, beyond the cap.
inline constexpr size_t kGivingUpAtOnce = 8;

struct ConnectionLimits {
  std::chrono::milliseconds clientTime = kClientTimeLimit;
  size_t maxConnections = kMaxConnections;
  std::chrono::milliseconds shedAfter = kShedAfter;
};

class ControlServer {
 public:
  explicit ControlServer(Daemon& d, ConnectionLimits limits = {})
      : d_(d), limits_(limits), cap_({limits.maxConnections, limits.shedAfter, kGivingUpAtOnce}) {}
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
    UniqueFd fd;  // closed under mu_ as the connection ends
    std::thread thread;
    std::unique_ptr<ConnectionCap::Place> place;
    std::atomic<bool> done{false};  // set under mu_
  };
  void handleConn(Conn& conn);
  void reapLocked();
  // Serves fd on a thread of its own once there is room; false when no
  // thread can be started.
  bool serve(int fd);

  Daemon& d_;
  const ConnectionLimits limits_;
  UniqueFd listener_;
  ByteBudget budget_{kLineBudget};
  std::atomic<bool> stopping_{false};
  OneShot stopped_;
  ConnectionCap cap_;  // before conns_: every place goes before the cap
  std::mutex mu_;
  // Shared: a connection given up for a newcomer is shut down from the accept
  // thread, which must not find it gone under its hands.
  std::list<std::shared_ptr<Conn>> conns_;
};

// The socket file gets the owner and group of /dev/console and mode 0660.
void chownSocket(const std::string& path);
// Runs one command and returns its reply.
Reply dispatch(Daemon& d, const std::string& cmd, const std::vector<std::string>& args);
// One reply line: compact JSON and "\n", one write call. False when the
// client did not take it whole within its time: the stream cannot go on.
// Other failures are ignored; a peer that has gone is noticed at the next read.
bool writeReply(int fd, const Reply& reply, int flags = 0);

}  // namespace ostrel::daemon
