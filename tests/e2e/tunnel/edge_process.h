// The test edge as a program inside a network namespace, forwarding through
// a TUN device of its own; killed and started again at will.
#pragma once

#include <poll.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"

namespace ostrel::testing {

class EdgeProcess {
 public:
  // listen: address:port; tun: the edge's device name.
  EdgeProcess(const NetNs& ns, std::string keyFile, std::string listen, std::string tun)
      : ns_(ns), keyFile_(std::move(keyFile)), listen_(std::move(listen)), tun_(std::move(tun)) {}
  ~EdgeProcess() { kill(); }

  // Starts the program and waits for its "listening on" line; "" when up.
  std::string start(const std::vector<std::string>& extra = {}) {
    kill();
    std::vector<std::string> args = {"-listen", listen_, "-key", keyFile_, "-tun", tun_};
    args.insert(args.end(), extra.begin(), extra.end());
    Child::Options o;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::Null;
    std::string failed;
    ns_.run([&] {
      auto c = Child::spawn(std::string(OSTREL_BIN_DIR) + "/ostrel-edge", args, o);
      if (c) child_.emplace(std::move(c).value());
      else failed = c.error().message();
    });
    if (!failed.empty()) return failed;
    std::string line;
    char ch;
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(p.fd, &ch, 1) == 1) line += ch;
    if (line.find("listening on") == std::string::npos) return "edge did not start: " + line;
    return "";
  }
  // SIGKILL: the kernel resets its TCP connections, but QUIC hears nothing
  // until its idle time-out. SIGTERM: the edge closes every connection.
  void kill(int sig = SIGKILL) {
    if (!child_) return;
    child_->signal(sig);
    if (!child_->waitFor(std::chrono::seconds(5))) child_->signal(SIGKILL);
    child_->wait();
    child_.reset();
  }

 private:
  const NetNs& ns_;
  std::string keyFile_, listen_, tun_;
  std::optional<Child> child_;
};

}  // namespace ostrel::testing
