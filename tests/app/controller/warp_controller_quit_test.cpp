// Quitting while the controller works: a real process (quit_child) connects,
// gets into a start or a heal whose waits are a minute long, or into the
// administrator prompt of a daemon install, and quits. The process must end
// within a few seconds, and no engine or prompt it started may be left
// running. Quitting while connected in the system proxy mode puts the user's
// proxy settings back first, whether by the Quit item or a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>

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

// A quit child in a process group of its own, run up to its "quitting".
// Whatever the outcome, nothing it started outlives the test: its peers and
// engines run in that group.
class QuitChild {
 public:
  explicit QuitChild(std::vector<std::string> args) {
    Child::Options o;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::ToStdout;
    o.newProcessGroup = true;
    auto spawned = Child::spawn(OSTREL_QUIT_CHILD, std::move(args), o);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message());
    if (!spawned) return;
    child_ = std::move(spawned).value();
    auto until = std::chrono::steady_clock::now() + 40s;
    while (!quitting && std::chrono::steady_clock::now() < until) {
      std::string line = next(1s);
      if (line.starts_with("engine-config ")) engineConfig = line.substr(14);
      if (line.starts_with("port ")) port = int(parseInt(line.substr(5)).value_or(0));
      if (line.starts_with("prompt-dir ")) promptDir = line.substr(11);
      quitting = line == "quitting";
    }
  }
  ~QuitChild() {
    if (child_) ::kill(-child_->pid(), SIGKILL);
  }
  Child& child() { return *child_; }
  // The next line it printed, empty after limit; kept in the transcript.
  std::string next(std::chrono::milliseconds limit) {
    std::string line = readLine(child_->stdoutFd(), limit);
    if (!line.empty()) transcript += line + "\n";
    return line;
  }
  // Waits for its end, at most 30 s; how long that took from now.
  std::optional<int> waitForEnd(std::chrono::milliseconds& took) {
    auto quitAt = std::chrono::steady_clock::now();
    auto status = child_->waitFor(30s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAt);
    return status;
  }

  // The rest of what it printed, up to its end.
  void readToEnd() {
    while (!next(1s).empty()) {
    }
  }
  bool printed(const std::string& line) const { return transcript.find("\n" + line + "\n") != std::string::npos; }

  std::string transcript = "\n";
  std::string engineConfig;
  std::string promptDir;
  int port = 0;
  bool quitting = false;

 private:
  std::optional<Child> child_;
};

struct QuitCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, EndsWithinSecondsAndLeavesNoEngine) {
  QuitChild run(GetParam().args);
  ASSERT_TRUE(run.quitting) << "the child never got to its quit:\n" << run.transcript;
  ASSERT_FALSE(run.engineConfig.empty());
  std::chrono::milliseconds took;
  auto status = run.waitForEnd(took);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after its quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 10s) << "the quit waited for the work it should have cancelled";
  auto left = processesWith(run.engineConfig);
  EXPECT_TRUE(left.empty()) << left.size() << " engine(s) of the child still run";
  EXPECT_TRUE(listenerPids(run.port).empty());
  if (run.promptDir.empty()) return;
  // The quit's stop closed the prompt; nothing was left to run out.
  run.readToEnd();
  EXPECT_TRUE(run.printed("ended 1")) << run.transcript;
  auto prompts = processesWith(run.promptDir);
  EXPECT_TRUE(prompts.empty()) << "the administrator prompt outlived the app";
  for (int32_t pid : prompts) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(DuringAStartAHealOrAPrompt, Quit,
                         ::testing::Values(QuitCase{"tun_start", {"tun-start"}},
                                           QuitCase{"socks_start", {"socks-start"}},
                                           QuitCase{"tun_heal", {"tun-heal"}},
                                           QuitCase{"socks_heal", {"socks-heal"}},
                                           QuitCase{"tun_prompt", {"tun-prompt"}},
                                           QuitCase{"tun_prompt_on_one_cpu", {"tun-prompt", "one-cpu"}},
                                           QuitCase{"tun_held_step", {"tun-held-step"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Connected in the system proxy mode, the app quits by its Quit item or by a
// signal: the user's own proxy settings are back before the process ends,
// none points at the local ports that end with it.
class QuitInSystemProxyMode : public ::testing::TestWithParam<int> {};

TEST_P(QuitInSystemProxyMode, PutsTheUsersProxiesBack) {
  const int sig = GetParam();
  std::vector<std::string> args = {"proxy-connected"};
  if (sig) args.push_back("signal");
  QuitChild run(args);
  ASSERT_TRUE(run.quitting) << "the child never connected:\n" << run.transcript;
  if (sig) {
    ASSERT_TRUE(run.child().signal(sig));
  }
  std::chrono::milliseconds took;
  auto status = run.waitForEnd(took);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after its quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 10s) << "the quit's restore must not hold it up";
  std::string proxies;
  for (std::string line = run.next(1s); !line.empty() && proxies.empty(); line = run.next(1s))
    if (line.starts_with("proxies ")) proxies = line.substr(8);
  auto settings = nlohmann::json::parse(proxies, nullptr, false);
  ASSERT_TRUE(settings.is_object()) << run.transcript;
  EXPECT_EQ(settings["web"], (nlohmann::json{{"enabled", true}, {"server", "proxy.corp.example"}, {"port", 3128}}))
      << settings.dump();
  for (const char* kind : {"secureweb", "socks"}) EXPECT_FALSE(settings[kind]["enabled"].get<bool>()) << kind;
  EXPECT_FALSE(settings["auto_enabled"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(ByQuitItemOrSignal, QuitInSystemProxyMode, ::testing::Values(0, SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == 0 ? "quit_item" : info.param == SIGTERM ? "sigterm" : "sigint");
                         });

}  // namespace
}  // namespace ostrel::app::testing
