// A real ostreld process on a temporary socket, configuration and log, and a
// raw client of its control socket.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace ostrel::testing {

inline std::string makeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/ostrel-") + tag + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

inline UniqueFd dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  timeval tv{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Until a daemon started just now listens on `path`. Generous: a sanitized
// daemon on a loaded machine takes seconds to boot.
inline bool waitForListener(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!dialUnix(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (or the receive time-out) and splits at "\n".
inline std::vector<std::string> readLinesToEnd(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  for (auto& l : split(all, '\n'))
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// Reads exactly n lines (or fewer when the peer closes first).
inline std::vector<std::string> readLines(int fd, size_t n) {
  std::vector<std::string> lines;
  std::string buf;
  char c;
  while (lines.size() < n && ::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      lines.push_back(buf);
      buf.clear();
    } else {
      buf += c;
    }
  }
  return lines;
}

class DaemonProcess {
 public:
  // prepare, given the folder, lays out what the daemon finds when it starts.
  explicit DaemonProcess(std::vector<std::string> extraArgs = {},
                         const std::function<void(const std::string& dir)>& prepare = {})
      : dir_(makeTempDir("daemon")) {
    if (prepare) prepare(dir_);
    std::vector<std::string> args = {"-sock", sock(), "-config", configPath(), "-vadro-config", dir_ + "/config.json",
                                     "-log", logPath(), "-listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Null;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", dir_ + "/sim");
    o.environment = env;
    auto c = Child::spawn(std::string(OSTREL_BIN_DIR) + "/ostreld", args, o);
    if (c) child_.emplace(std::move(c).value());
    waitForListener(sock());
  }
  ~DaemonProcess() {
    if (child_) {
      child_->signal(SIGTERM);
      child_->waitFor(std::chrono::seconds(5));
    }
    std::filesystem::remove_all(dir_);
  }

  std::string sock() const { return dir_ + "/ostrel.sock"; }
  std::string configPath() const { return dir_ + "/daemon/config.yml"; }
  std::string logPath() const { return dir_ + "/ostreld.log"; }
  const std::string& dir() const { return dir_; }
  Child& child() { return *child_; }

  // One connection, the given bytes, all reply lines until the daemon closes
  // its side after our shutdown of writing.
  std::vector<std::string> exchange(std::string_view bytes) const {
    UniqueFd fd = dialUnix(sock());
    sendAll(fd.get(), bytes);
    ::shutdown(fd.get(), SHUT_WR);
    return readLinesToEnd(fd.get());
  }
  std::string request(std::string_view line) const {
    auto lines = exchange(std::string(line) + "\n");
    return lines.empty() ? "" : lines.front();
  }

 private:
  std::string dir_;
  std::optional<Child> child_;
};

}  // namespace ostrel::testing
