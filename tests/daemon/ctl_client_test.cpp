// `ostreld ctl`: output and exit codes against a real daemon and against a
// scripted socket server.
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/config_file.h"
#include "daemon/ctl_client.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel {
namespace {

using ostrel::testing::DaemonProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CtlRun {
  int code;
  std::string out, err;
};

// Runs the built ostreld's ctl subcommand with stdout and stderr captured apart and a 20 s limit;
// with setSock false, OSTREL_SOCK stays as inherited. The exit code becomes -1 when the process
// yields none.
CtlRun ctl(const std::string& sock, std::vector<std::string> args, bool setSock = true) {
  RunOptions o;
  o.output = OutputMode::Separate;
  o.timeout = std::chrono::seconds(20);
  Environment env = currentEnvironment();
  if (setSock) setEnv(env, "OSTREL_SOCK", sock);
  o.environment = env;
  args.insert(args.begin(), "ctl");
  auto r = runProcess(std::string(OSTREL_BIN_DIR) + "/ostreld", args, o);
  return {r.exitCode().value_or(-1), r.out, r.err};
}

// Accepts one connection, reads a line, then plays the scripted answer.
class ScriptedServer {
 public:
  // The listener sits in a fresh temp dir. strncpy copies at most one byte fewer than sun_path, so
  // the zeroed addr keeps the path terminated.
  explicit ScriptedServer(std::string answer, bool answerAtAll = true)
      : dir_(ostrel::testing::makeTempDir("ctl")), answer_(std::move(answer)), answerAtAll_(answerAtAll) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 4);
    // Serves exactly one connection: it reads the request line before answering, so request_ is
    // set by the time the client sees any reply.
    thread_ = std::thread([this] {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      // When accept fails, as after the destructor's shutdown of the listening socket, the thread
      // ends at once and join does not hang.
      if (!c) return;
      auto got = ostrel::testing::readLines(c.get(), 1);
      if (!got.empty()) request_ = got[0];
      // Sending and then dropping c closes the connection, which is how an empty answer reaches
      // the client as an empty reply.
      if (answerAtAll_) ostrel::testing::sendAll(c.get(), answer_);
      else ostrel::testing::readLinesToEnd(c.get());  // hold the line open until the client gives up
    });
  }
  // Shutdown must come before join so that a thread still blocked in accept wakes up. Removing the
  // dir afterwards also deletes the socket file.
  ~ScriptedServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/s.sock"; }
  const std::string& request() const { return request_; }

 private:
  std::string dir_, answer_;
  bool answerAtAll_;
  UniqueFd fd_;
  std::thread thread_;
  std::string request_;
};

// A missing command is rejected with exit 2 before any dial, so the bogus socket path is never
// touched.
TEST(Ctl, UsageWithoutACommandDoesNotConnect) {
  auto r = ctl("/nonexistent/sock", {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: ostreld ctl <status|stats|start|stop|restart|dns|exclude|include|ping>\n");
  EXPECT_EQ(r.out, "");
}

TEST(Ctl, NoDaemon) {
  auto r = ctl("/tmp/ostrel-no-such.sock", {"ping"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("connect /tmp/ostrel-no-such.sock: "));
  EXPECT_THAT(r.err, HasSubstr("no such file or directory (is ostreld installed/running?)\n"));
  // An empty OSTREL_SOCK means the default path.
  RunOptions o;
  o.output = OutputMode::Separate;
  Environment env = currentEnvironment();
  setEnv(env, "OSTREL_SOCK", "");
  o.environment = env;
  auto d = runProcess(std::string(OSTREL_BIN_DIR) + "/ostreld", {"ctl", "ping"}, o);
  // Checked only when no real daemon socket exists at the default path, because a running daemon
  // would answer instead.
  if (!std::filesystem::exists("/var/run/ostrel.sock")) {
    EXPECT_THAT(d.err, StartsWith("connect /var/run/ostrel.sock: "));
  }
}

TEST(Ctl, OutputAgainstARealDaemon) {
  DaemonProcess d;
  auto ping = ctl(d.sock(), {"ping"});
  EXPECT_EQ(ping.code, 0);
  // ping prints "pong" and then the status pretty-printed with two-space indents.
  EXPECT_THAT(ping.out, StartsWith("pong\n{\n  \"ok\": false,\n  \"tunnel_on\": false,"));
  EXPECT_THAT(ping.out, HasSubstr("\n  \"version\": \"0.3.1\"\n}\n"));

  auto status = ctl(d.sock(), {"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out, StartsWith("{\n  \"ok\": false,"));

  auto stats = ctl(d.sock(), {"stats"});
  EXPECT_THAT(stats.out, StartsWith("{\n  \"uptime_sec\": "));
  EXPECT_EQ(stats.out.find("tunnel_on"), std::string::npos);

  auto nat64 = ctl(d.sock(), {"nat64"});  // no prefix stored: nothing printed
  EXPECT_EQ(nat64.code, 0);
  EXPECT_EQ(nat64.out, "");

  auto bare = ctl(d.sock(), {"exclude"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.err, "usage: exclude <ip|cidr|domain>\n");
  EXPECT_EQ(bare.out, "");

  auto unknown = ctl(d.sock(), {"bogus", "x"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown cmd: bogus\n");
}

TEST(Ctl, AcceptsAStatusLongerThan64KiB) {
  DaemonProcess d;
  daemon::FileConfig cfg;
  // 6000 names of about 20 bytes each come to roughly 120,000 bytes, so the status reply is well
  // past 65,536 and the client must read beyond one 64 KiB chunk.
  for (int i = 0; i < 6000; ++i) cfg.Excludes.push_back("host" + std::to_string(i) + ".example.com");
  ASSERT_TRUE(daemon::saveFileConfig(d.configPath(), cfg));
  auto r = ctl(d.sock(), {"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_GT(r.out.size(), 65536u);
  EXPECT_THAT(r.out, HasSubstr("host5999.example.com"));
}

TEST(Ctl, FailedRepliesAndBrokenPeers) {
  {
    // A failed reply sends msg to stderr and the pretty-printed status to stdout, with exit 1. A
    // command without arguments carries no args key.
    ScriptedServer s(R"({"ok":false,"msg":"load vadro config: nope","status":{"ok":false,"tun_iface":"utun3"}})" "\n");
    auto r = ctl(s.path(), {"start"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "load vadro config: nope\n");
    EXPECT_THAT(r.out, HasSubstr("\"tun_iface\": \"utun3\""));
    EXPECT_EQ(s.request(), R"({"cmd":"start"})");
  }
  {
    ScriptedServer s(R"({"ok":false})" "\n");
    auto r = ctl(s.path(), {"dns", "custom", "1.1.1.1"});
    // ok false with no msg leaves only a newline on stderr.
    EXPECT_EQ(r.err, "\n");
    EXPECT_EQ(s.request(), R"({"cmd":"dns","args":["custom","1.1.1.1"]})");
  }
  {
    ScriptedServer s("  not \"json\"\t\n");
    auto r = ctl(s.path(), {"ping"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("bad reply: "));
    // The quoted reply has its surrounding spaces, tab and newline trimmed and its inner quotes
    // escaped.
    EXPECT_THAT(r.err, HasSubstr("(\"not \\\"json\\\"\")\n"));
  }
  {
    ScriptedServer s("");
    auto r = ctl(s.path(), {"ping"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "empty reply\n");
  }
}

TEST(Ctl, ASilentDaemonHitsTheDeadline) {
  // The server reads until the client closes and never answers. dialOnce is called in-process so
  // its 200 ms exchange limit can be set, and it ends with an i/o timeout.
  ScriptedServer s("", /*answerAtAll=*/false);
  daemon::DialLimits limits;
  limits.exchange = std::chrono::milliseconds(200);
  auto r = daemon::dialOnce(s.path(), "ping", {}, limits);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("i/o timeout"));
}

}  // namespace
}  // namespace ostrel
