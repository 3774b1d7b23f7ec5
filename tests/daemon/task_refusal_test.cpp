// Commands whose task cannot get a thread: a child process runs them as
// nobody with no thread to spare (RLIMIT_NPROC), and each is answered
// ok false with the reason while the daemon goes on answering.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemon/control_server.h"
#include "route_fixture.h"

namespace ostrel::daemon {
namespace {

using json = nlohmann::json;

class TaskRefusal : public testing::RouteFixture {
 protected:
  // Runs the commands in a child as nobody that can start no thread; one
  // reply each, as JSON, with whether the tunnel is on after it.
  std::vector<json> runAsNobodyWithoutThreads(const std::vector<std::vector<std::string>>& commands) {
    passwd* nobody = getpwnam("nobody");
    group* nogroup = getgrnam("nogroup");
    if (!nobody || !nogroup) return {};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      (void)::lchown(entry.path().c_str(), nobody->pw_uid, nogroup->gr_gid);
    (void)::chown(dir.c_str(), nobody->pw_uid, nogroup->gr_gid);
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      rlimit none{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nogroup->gr_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(3);
      std::string text;
      for (const auto& c : commands) {
        if (c[0] == "tunnel-up") {  // not a command: the state a connected tunnel leaves
          tunnelUp("utun7", d->routeGen.load() + 1);
          continue;
        }
        Reply r = dispatch(*d, c[0], {c.begin() + 1, c.end()});
        json j = toJson(r);
        j["tunnel_on_after"] = d->status().tunnelOn;
        text += j.dump() + "\n";
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);  // no exit handlers: the leak check would want a thread too
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
    std::vector<json> replies;
    for (const auto& line : splitLines(text))
      if (!line.empty()) replies.push_back(json::parse(line));
    return replies;
  }
};

TEST_F(TaskRefusal, ACommandWithoutAThreadIsAnsweredAndTheDaemonGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  ASSERT_TRUE(writeFileAtomic(d->vadroConfig, "{}", 0600).ok());
  auto replies = runAsNobodyWithoutThreads({
      {"start"},
      {"chinaip-refresh"},
      {"tunnel-up"},
      {"exclude", "10.9.0.0/16"},
      {"chinadirect", "on"},
      {"chinadirect", "off"},
      {"ping"},
  });
  ASSERT_EQ(replies.size(), 6u);
  const std::string noThread = "cannot start a thread: resource temporarily unavailable";
  struct Want {
    bool ok;
    std::string msg;
  } want[] = {
      {false, "start tunnel: " + noThread},
      {false, "china ip refresh: " + noThread},
      {false, "exclude 10.9.0.0/16 saved, routes not updated: " + noThread},
      {true, "china_direct on"},
      {false, "china_direct off saved, routes not updated: " + noThread},
      {true, "pong"},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i]["ok"], want[i].ok) << replies[i];
    EXPECT_EQ(replies[i].value("msg", ""), want[i].msg) << replies[i];
    EXPECT_TRUE(replies[i].contains("status")) << replies[i];
  }
  EXPECT_EQ(replies[0]["tunnel_on_after"], false) << "a tunnel that never ran is not on";
  EXPECT_EQ(loadFileConfigE(configPath).first.Excludes, std::vector<std::string>{"10.9.0.0/16"});
}

}  // namespace
}  // namespace ostrel::daemon
