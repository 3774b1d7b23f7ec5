// Fixtures for the engine manager's tests: the stand-in engine (build/bin/vadro)
// with its switches, a trace_peer process, a private working folder and home,
// and an engine sandbox that wires them into VadroEngine's options.
#pragma once

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/proxy/vadro_engine.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "probe_fixtures.h"
#include "proxy_test_peers.h"

namespace ostrel::app::testing {

using ostrel::testing::TempDir;
using ostrel::testing::writeText;

inline std::string standinVadro() { return std::string(OSTREL_BIN_DIR) + "/vadro"; }

// One line of fd's output, waiting at most limit.
inline std::string readLine(int fd, std::chrono::milliseconds limit = 3s) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (line.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// trace_peer on a free port, serving the page its arguments describe.
class TracePeer {
 public:
  explicit TracePeer(std::vector<std::string> args = {}) {
    auto child = Child::spawn(std::string(OSTREL_BIN_DIR) + "/trace_peer", args, {});
    if (!child) return;
    child_.emplace(std::move(child).value());
    std::string line = readLine(child_->stdoutFd());  // "listening 127.0.0.1:PORT"
    port_ = static_cast<int>(parseInt(line.substr(line.rfind(':') + 1)).value_or(0));
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdn-cgi/trace"; }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

// Waits until cond holds, at most limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A private working folder, home and port for one manager, the stand-in as
// its only candidate, switches for the stand-in and the manager's diagnostic
// lines.
class EngineSandbox {
 public:
  EngineSandbox() : port_(freePort()) {
    env_ = currentEnvironment();
    setEnv(env_, "VADRO_STANDIN_LOG", logPath());
    // The stand-in's leak check would make its exit on SIGTERM slower than
    // the one second that terminatePid() gives it.
    std::string asan = getEnv(env_, "ASAN_OPTIONS").value_or("");
    setEnv(env_, "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0");
    (void)mkdirAll(dir_ / "home", 0755);
  }

  int port() const { return port_; }
  std::string workDir() const { return dir_ / "work"; }
  std::string home() const { return dir_ / "home"; }
  std::string logPath() const { return dir_ / "standin.log"; }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  void set(std::string_view key, std::string_view value) { setEnv(env_, key, value); }
  const Environment& environment() const { return env_; }

  // config.json in the working folder, so that no registration runs.
  void writeConfig(const std::string& text = "{}\n") const { writeText(workDir() + "/config.json", text); }

  VadroEngine::Options options() {
    VadroEngine::Options o;
    o.workDir = workDir();
    o.home = home();
    o.candidates = {standinVadro()};
    o.environment = env_;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    o.timing.readinessLimit = 5s;
    o.timing.readinessPoll = 20ms;
    o.timing.registerLimit = 10s;
    o.timing.startPortWait = 300ms;
    o.timing.stopPortWait = 1500ms;
    o.timing.ownStopGrace = 3s;
    return o;
  }

  std::vector<std::string> diagnostics() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(std::string_view line) const {
    for (const auto& l : diagnostics())
      if (l == line) return true;
    return false;
  }
  // The stand-in's invocations ("args: ..." lines) so far.
  std::vector<std::string> invocations() const {
    std::vector<std::string> out;
    for (const auto& l : splitLines(readFile(logPath()).valueOr("")))
      if (l.starts_with("args: ")) out.push_back(l.substr(6));
    return out;
  }

  // An engine left listening on the port by an earlier run of the app: the
  // stand-in started by the test itself, with extra switches.
  Child startLeftover(bool http2, std::vector<std::pair<std::string, std::string>> switches = {}) {
    return startStandin({}, http2, switches);
  }
  // The same run by another account: `setpriv` options that drop to it
  // ("--reuid=nobody", ...). Its command line is the engine's all the same.
  Child startLeftoverAs(std::vector<std::string> setpriv) {
    ::chmod(dir_.path().c_str(), 0711);  // so that it reads its config.json
    setpriv.insert(setpriv.begin(), "/usr/bin/setpriv");
    setpriv.push_back("--");
    return startStandin(std::move(setpriv), false, {});
  }

 private:
  Child startStandin(std::vector<std::string> runner, bool http2,
                     const std::vector<std::pair<std::string, std::string>>& switches) {
    writeConfig();
    Environment env = env_;
    for (const auto& [k, v] : switches) setEnv(env, k, v);
    std::vector<std::string> args;
    if (!runner.empty()) {
      args.assign(runner.begin() + 1, runner.end());
      args.push_back(standinVadro());
    }
    if (http2) args.push_back("--http2");
    args.insert(args.end(), {"socks", "-c", workDir() + "/config.json", "-b", "127.0.0.1", "-p", std::to_string(port_),
                             "--always-reconnect", "-k", "15s"});
    Child::Options co;
    co.environment = env;
    co.err = Child::Stream::ToStdout;
    auto child = Child::spawn(runner.empty() ? standinVadro() : runner.front(), args, co);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    // Ready once it says so: a probe connection would be served and counted.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end)
      if (readLine(child->stdoutFd(), 1s).find("Connected to MASQUE server") != std::string::npos) break;
    return std::move(child).value();
  }

  TempDir dir_;
  int port_;
  Environment env_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::app::testing
