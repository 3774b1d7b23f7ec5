// The Ostrel executable itself, offscreen, with a private settings folder and
// a recording daemon socket: the self-test switch ends it before anything of
// the app exists, a second launch hands over to the first, and SIGTERM quits
// through the quit steps (the daemon is told to stop, the engine on the SOCKS
// port is ended).
//
// The app probes the service when its window comes on screen, so the whole
// program runs in network and mount namespaces of its own (and a user
// namespace when not root): only loopback, on which the service's addresses
// that the probes dial belong to this test's own peers, and hosts and
// resolver files that name only loopback. Isolated or not, it addresses
// nothing outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <QDir>
#include <QFileInfo>

#include "app/services/exit_probe.h"
#include "app/ui/shell/single_instance.h"
#include "recording_daemon.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::eventually;

// Where the probes go: the gateway table's addresses (QUIC latency), the
// trace page's host by name and the bootstrap resolver (its direct tries).
std::vector<std::string> gatewayHosts() {
  std::vector<std::string> hosts;
  for (const auto& row : app::ExitProbe::gatewayTable(service::kFremontNAT64Prefix)) hosts.push_back(row.host);
  return hosts;
}
constexpr const char* kTraceHostAddress = "127.0.0.1";  // www.cloudflare.com in the hosts file below

bool writeProcFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

// Moves this process (single-threaded still) into its own namespaces; the
// reason when it cannot.
std::string enterOwnNetwork(const std::string& dir) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  // Root of a user namespace of its own: enough to set up its network.
  if (uid != 0 && !(writeProcFile("/proc/self/setgroups", "deny") &&
                    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
    return "cannot map the user namespace";
  // Nothing bound here reaches the machine's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  app::testing::writeText(dir + "/hosts", "127.0.0.1 localhost\n::1 localhost\n" + std::string(kTraceHostAddress) +
                                              " www.cloudflare.com\n");
  app::testing::writeText(dir + "/resolv.conf", "nameserver 127.0.0.1\n");
  for (const char* file : {"hosts", "resolv.conf"})
    if (::mount((dir + "/" + file).c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind /etc/") + file + ": " + std::strerror(errno);
  std::vector<std::vector<std::string>> commands = {
      {"link", "set", "lo", "up"}, {"addr", "add", std::string(service::kBootstrapResolver) + "/32", "dev", "lo"}};
  for (const auto& host : gatewayHosts()) {
    std::string prefix = host + (host.find(':') == std::string::npos ? "/32" : "/128");
    commands.push_back({"addr", "add", prefix, "dev", "lo", "nodad"});
  }
  for (const auto& args : commands) {
    RunResult r = runProcess("/usr/sbin/ip", args);
    if (!r.success()) return "ip " + join(args, " ") + ": " + r.failureText() + " " + r.out;
  }
  return "";
}

// The service's side as the probes meet it on loopback: a UDP answer on each
// gateway address, and on the trace page's and the resolver's addresses a
// TCP port that takes the connection and closes it. Keeps who was reached.
class ServicePeers {
 public:
  ServicePeers() {
    for (const auto& host : gatewayHosts()) listen(host, SOCK_DGRAM);
    listen(kTraceHostAddress, SOCK_STREAM);
    listen(service::kBootstrapResolver, SOCK_STREAM);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Whether something reached "udp HOST" or "tcp HOST".
  bool reached(const std::string& what) const {
    std::lock_guard lock(mu_);
    return std::find(reached_.begin(), reached_.end(), what) != reached_.end();
  }

 private:
  struct Peer {
    UniqueFd fd;
    std::string name;
    int type;
  };
  void listen(const std::string& host, int type) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(443);
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr), 1) << host;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(443);
      len = sizeof(sockaddr_in6);
    }
    UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << host << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd.get(), 8), 0);
    }
    peers_.push_back({std::move(fd), (type == SOCK_DGRAM ? "udp " : "tcp ") + host, type});
  }
  void serve(std::stop_token stop) {
    std::vector<pollfd> fds;
    for (const auto& p : peers_) fds.push_back({p.fd.get(), POLLIN, 0});
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) answer(peers_[i]);
    }
  }
  void answer(const Peer& peer) {
    if (peer.type == SOCK_STREAM) {
      UniqueFd conn(::accept4(peer.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    } else {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      char buf[2048];
      if (::recvfrom(peer.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return;
      (void)::sendto(peer.fd.get(), "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    std::lock_guard lock(mu_);
    reached_.push_back(peer.name);
  }

  std::vector<Peer> peers_;
  mutable std::mutex mu_;
  std::vector<std::string> reached_;
  std::jthread thread_;  // last: stopped and joined first
};

// What an ended child left in its pipe; never waits for a writer that stayed.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

const std::string kOstrel = std::string(OSTREL_BIN_DIR) + "/Ostrel";

class AppEntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network_ = std::make_unique<app::testing::TempDir>();
    networkFailure_ = enterOwnNetwork(network_->path());
  }
  static void TearDownTestSuite() { network_.reset(); }
  void SetUp() override {
    if (!networkFailure_.empty()) GTEST_SKIP() << "no network namespace of its own: " << networkFailure_;
  }

  std::string settingsPath() const { return dir_ / "config/Ostrel/settings.json"; }
  std::string sock() const { return dir_ / "ostrel.sock"; }

  Child launch(std::vector<std::string> args = {}) {
    Environment env = currentEnvironment();
    setEnv(env, "QT_QPA_PLATFORM", "offscreen");
    setEnv(env, "QT_QUICK_BACKEND", "software");
    setEnv(env, "XDG_CONFIG_HOME", dir_ / "config");
    setEnv(env, "HOME", dir_ / "home");
    setEnv(env, "OSTREL_SOCK", sock());
    setEnv(env, "PATH", "/usr/bin:/bin");  // no engine to be found
    // Quitting does not wait for probes under way, so a sanitized app leaves
    // their frames at exit; this test is about the exit itself.
    if (const char* asan = getenv("ASAN_OPTIONS")) setEnv(env, "ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
    Child::Options o;
    o.environment = env;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::ToStdout;
    auto child = Child::spawn(kOstrel, args, o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return std::move(child).value();
  }

  bool running() const {
    QString name = SingleInstance::serverName(QString::fromStdString(settingsPath()));
    return QFileInfo::exists(name);
  }

  app::testing::TempDir dir_;
  static inline std::unique_ptr<app::testing::TempDir> network_;
  static inline std::string networkFailure_;
};

TEST_F(AppEntryTest, SelfTestSwitchRunsBeforeAnythingOfTheApp) {
  // The stand-in engine beside the program serves the test on a free port.
  int port = app::testing::freePort();
  app::testing::writeText(settingsPath(), "{\"socks_port\": " + std::to_string(port) + "}\n");
  Child app = launch({"--verify-socks-lifecycle"});
  auto status = app.waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the self-test did not end";
  std::string output = drain(app.stdoutFd());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[self-test] OK"));
  EXPECT_THAT(output, ::testing::HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(running());
  // The engine registered for the test: its device config (keys, token) is
  // in the home the app was given, not in the account's own.
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir_ / "home/Library/Application Support/Ostrel/config.json")));
  // No settings migration ran: the file is as it was.
  EXPECT_EQ(readFile(settingsPath()).valueOr("(unreadable)"), "{\"socks_port\": " + std::to_string(port) + "}\n");
}

TEST_F(AppEntryTest, SecondLaunchHandsOverAndSigtermQuitsThroughTheQuitSteps) {
  test::RecordingDaemon daemon(sock());
  // An engine left listening on the SOCKS port, and a stranger on another.
  app::testing::EngineSandbox box;
  Child engine = box.startLeftover(false);
  app::testing::writeText(settingsPath(), "{\"socks_port\": " + std::to_string(box.port()) + "}\n");
  ServicePeers service;
  Child first = launch();
  ASSERT_TRUE(eventually([&] { return running(); }, 20s)) << "the app did not come up";
  // The window's probes on screen met this test's peers.
  for (const auto& host : gatewayHosts())
    EXPECT_TRUE(eventually([&] { return service.reached("udp " + host); }, 20s)) << host;
  EXPECT_TRUE(eventually([&] { return service.reached(std::string("tcp ") + kTraceHostAddress); }, 20s));

  Child second = launch();
  auto secondStatus = second.waitFor(10s);
  ASSERT_TRUE(secondStatus.has_value()) << "the second launch stayed";
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0);
  EXPECT_FALSE(first.tryWait().has_value());

  first.signal(SIGTERM);
  auto status = first.waitFor(20s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the app";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(daemon.received(R"({"cmd":"stop"})", 1s));
  EXPECT_TRUE(engine.tryWait().has_value()) << "the engine on the SOCKS port still runs";
  EXPECT_FALSE(running());
}

// A launch while the running app quits: the daemon answers the quit's "stop"
// late, so the quit waits for it. The launch then starts an app of its own,
// instead of taking the going app's silence for a hand-over and ending with
// no window.
TEST_F(AppEntryTest, ALaunchDuringAQuitStartsAnAppOfItsOwn) {
  test::RecordingDaemon daemon(sock());
  daemon.holdAnswers(6s);
  ServicePeers service;
  Child first = launch();
  ASSERT_TRUE(eventually([&] { return running(); }, 20s)) << "the app did not come up";
  // Its window is on screen: it quits on a signal by now.
  ASSERT_TRUE(eventually([&] { return service.reached(std::string("tcp ") + kTraceHostAddress); }, 20s));
  first.signal(SIGTERM);
  ASSERT_TRUE(daemon.received(R"({"cmd":"stop"})", 10s));
  ASSERT_FALSE(first.tryWait().has_value()) << "the quit did not wait for the daemon";

  Child second = launch();
  // Longer than a hand-over to a silent app takes to give up.
  auto early = second.waitFor(4s);
  EXPECT_FALSE(early.has_value()) << "the launch ended:\n" << drain(second.stdoutFd());
  ASSERT_TRUE(first.waitFor(20s).has_value()) << "the quit did not end";
  EXPECT_TRUE(running()) << "the new app does not hold the name";

  daemon.holdAnswers(0ms);
  second.signal(SIGTERM);
  auto status = second.waitFor(20s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the new app";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace ostrel::ui
