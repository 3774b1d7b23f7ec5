// Quitting while the controller works: a real process (quit_child) connects,
// gets into a start or a heal whose waits are a minute long, and quits. The
// process must end within a few seconds, and no engine it started may be
// left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

// Processes whose command line holds text.
std::vector<int32_t> processesWith(const std::string& text) {
  std::vector<int32_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto pid = parseInt(entry.path().filename().string());
    if (!pid) continue;
    std::string cmdline = readFile(entry.path() / "cmdline").valueOr("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<int32_t>(*pid));
  }
  return out;
}

class Quit : public ::testing::TestWithParam<const char*> {};

TEST_P(Quit, EndsWithinSecondsAndLeavesNoEngine) {
  // Whatever the outcome, nothing the child started outlives the test: its
  // peers and engines run in its process group.
  struct Sweep {
    pid_t group = 0;
    ~Sweep() {
      if (group > 0) ::kill(-group, SIGKILL);
    }
  } sweep;
  Child::Options o;
  o.out = Child::Stream::Pipe;
  o.err = Child::Stream::ToStdout;
  o.newProcessGroup = true;
  auto spawned = Child::spawn(OSTREL_QUIT_CHILD, {GetParam()}, o);
  ASSERT_TRUE(spawned) << spawned.error().message();
  Child child = std::move(spawned).value();
  sweep.group = child.pid();
  std::string engineConfig;
  std::string transcript;
  int port = 0;
  bool quitting = false;
  auto until = std::chrono::steady_clock::now() + 40s;
  while (!quitting && std::chrono::steady_clock::now() < until) {
    std::string line = readLine(child.stdoutFd(), 1s);
    if (line.empty()) continue;
    transcript += line + "\n";
    if (line.starts_with("engine-config ")) engineConfig = line.substr(14);
    if (line.starts_with("port ")) port = int(parseInt(line.substr(5)).value_or(0));
    quitting = line == "quitting";
  }
  ASSERT_TRUE(quitting) << "the child never got to its quit:\n" << transcript;
  ASSERT_FALSE(engineConfig.empty());
  auto quitAt = std::chrono::steady_clock::now();
  auto status = child.waitFor(30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAt);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after its quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 10s) << "the quit waited for the work it should have cancelled";
  auto left = processesWith(engineConfig);
  EXPECT_TRUE(left.empty()) << left.size() << " engine(s) of the child still run";
  EXPECT_TRUE(listenerPids(port).empty());
}

INSTANTIATE_TEST_SUITE_P(DuringAStartOrAHeal, Quit, ::testing::Values("tun-start", "socks-start", "tun-heal", "socks-heal"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace ostrel::app::testing
