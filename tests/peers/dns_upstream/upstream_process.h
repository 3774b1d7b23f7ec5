// For tests: the dns_upstream peer as a child process, and kdig as the client.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"

namespace ostrel::peers::dns {

class UpstreamProcess {
 public:
  // Starts the peer on host (an IPv4 address); the CA's PEM goes to caFile;
  // more flags (--hosts FILE) follow. Nothing when it does not come up within 5 s.
  static std::optional<UpstreamProcess> start(const std::string& binDir, const std::string& caFile,
                                              const std::string& host = "127.0.0.1",
                                              const std::vector<std::string>& more = {}) {
    Child::Options o;
    o.in = Child::Stream::Pipe;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::Inherit;
    std::vector<std::string> args{"--ca-out", caFile, "--bind", host};
    args.insert(args.end(), more.begin(), more.end());
    auto child = Child::spawn(binDir + "/dns_upstream", args, o);
    if (!child) return std::nullopt;
    std::string line;
    pollfd p{child->stdoutFd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      char buf[256];
      ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    UpstreamProcess peer(std::move(*child), host);
    unsigned plain = 0, dot = 0, doh = 0;
    if (std::sscanf(line.c_str(), "ready plain=%u dot=%u doh=%u", &plain, &dot, &doh) != 3) return std::nullopt;
    peer.plain = static_cast<uint16_t>(plain);
    peer.dot = static_cast<uint16_t>(dot);
    peer.doh = static_cast<uint16_t>(doh);
    return peer;
  }

  std::string plainAddress() const { return host_ + ":" + std::to_string(plain); }

  uint16_t plain = 0, dot = 0, doh = 0;

 private:
  UpstreamProcess(Child child, std::string host) : child_(std::move(child)), host_(std::move(host)) {}
  Child child_;  // closing its standard input ends it; the destructor reaps it
  std::string host_;
};

// kdig against a server on 127.0.0.1; its standard output.
inline std::string kdig(uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {"@127.0.0.1", "-p", std::to_string(port), "+time=3", "+retry=0"});
  RunOptions o;
  o.output = OutputMode::StdoutOnly;
  o.timeout = std::chrono::seconds(10);
  return runProcess("kdig", args, o).out;
}

// The addresses and texts of the answer section, as kdig +short prints them.
inline std::vector<std::string> kdigShort(uint16_t port, std::vector<std::string> args) {
  args.push_back("+short");
  std::vector<std::string> out;
  for (auto& line : splitLines(kdig(port, std::move(args))))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace ostrel::peers::dns
