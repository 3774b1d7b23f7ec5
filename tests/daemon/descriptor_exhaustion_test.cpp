// ostreld with its tunnel up (as root), when idle clients have taken every
// descriptor the daemon may open: it goes on serving once they leave, and a
// SIGTERM with every descriptor taken still clears the tunnel's routes. The
// daemon runs in a client namespace with the route(8) stand-in applying
// routes to the kernel, the test edge in an edge namespace as the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/daemon/daemon_process.h"
#include "tests/e2e/tunnel/edge_process.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEndpointIp = "198.18.3.1";

class DescriptorExhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    net_ = std::make_unique<ThreeNamespaces>("fdx");
    if (!net_->failure.empty()) GTEST_SKIP() << net_->failure;
    ASSERT_EQ(net_->edge.ip({"addr", "add", std::string(kEndpointIp) + "/32", "dev", "lo"}), "");
    dir_ = makeTempDirFor("fd-exhaustion");
    ASSERT_TRUE(mkdirAll(dir_ + "/daemon", 0755));
    ASSERT_TRUE(writeFileAtomic(dir_ + "/edge-key.pem", keys_.edgeKeyPem(), 0600));
    ASSERT_TRUE(writeFileAtomic(dir_ + "/config.json", keys_.configJson(kEndpointIp), 0600));
    edge_ = std::make_unique<EdgeProcess>(net_->edge, dir_ + "/edge-key.pem", std::string(kEndpointIp) + ":443",
                                          "oedge0");
    ASSERT_EQ(edge_->start(), "");
    ASSERT_EQ(net_->routeEdgeTun("oedge0"), "");

    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Null;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_ROUTE_MODE", "kernel");
    setEnv(env, "OSTREL_SIM_DIR", dir_ + "/sim");
    o.environment = env;
    std::vector<std::string> args = {"-sock", sock(), "-config", dir_ + "/daemon/config.yml", "-vadro-config",
                                     dir_ + "/config.json", "-log", dir_ + "/ostreld.log", "-listen", "127.0.0.1:53"};
    net_->client.run([&] {
      if (auto c = Child::spawn(std::string(OSTREL_BIN_DIR) + "/ostreld", args, o)) daemon_.emplace(std::move(c).value());
    });
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(eventually([&] { return ctl("ping").success(); })) << log();
  }
  void TearDown() override {
    idle_.clear();
    if (daemon_) {
      daemon_->signal(SIGKILL);
      daemon_->wait();
    }
    edge_.reset();
    net_.reset();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string sock() const { return dir_ + "/ostrel.sock"; }
  std::string log() const { return readFile(dir_ + "/ostreld.log").valueOr("(no log)"); }
  RunResult ctl(const std::string& cmd) const {
    RunOptions o;
    o.output = OutputMode::Separate;
    o.timeout = 10s;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SOCK", sock());
    o.environment = env;
    return runProcess(std::string(OSTREL_BIN_DIR) + "/ostreld", {"ctl", cmd}, o);
  }
  std::string routes() const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    return runProcess("/usr/sbin/ip", {"-n", net_->client.name(), "-4", "route", "show"}, o).out;
  }
  bool routed() const {
    std::string table = routes();
    return table.find("0.0.0.0/1 dev utun0") != std::string::npos &&
           table.find("128.0.0.0/1 dev utun0") != std::string::npos &&
           table.find(std::string(kEndpointIp) + " via") != std::string::npos;
  }
  size_t acceptFailures() const {
    std::string text = log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("msg=\"accept failed; retrying\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Idle connections until the daemon has no descriptor left for the next.
  void exhaust() {
    size_t failures = acceptFailures();
    for (int i = 0; i < 40; ++i) idle_.push_back(dialUnix(sock()));
    ASSERT_TRUE(eventually([&] { return acceptFailures() > failures; }, 20s)) << log();
  }

  EdgeKeys keys_;
  std::unique_ptr<ThreeNamespaces> net_;
  std::unique_ptr<EdgeProcess> edge_;
  std::optional<Child> daemon_;
  std::vector<UniqueFd> idle_;
  std::string dir_;
};

TEST_F(DescriptorExhaustion, TheDaemonWaitsForDescriptorsAndItsShutdownStillClearsTheRoutes) {
  ASSERT_TRUE(ctl("start").success());
  ASSERT_TRUE(eventually([&] {
    auto s = nlohmann::json::parse(ctl("status").out, nullptr, false);
    return s.is_object() && s.value("ok", false);
  }, 15s)) << log();
  ASSERT_TRUE(eventually([&] { return routed(); })) << routes();

  // Room for a few connections beyond what the daemon holds now.
  size_t open = countEntries(("/proc/" + std::to_string(daemon_->pid()) + "/fd").c_str());
  rlimit limit{open + 8, open + 8};
  ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  exhaust();
  std::this_thread::sleep_for(500ms);  // accept tries again every 100 ms meanwhile
  EXPECT_EQ(acceptFailures(), 1u) << "one record for the run of failures";
  EXPECT_FALSE(daemon_->tryWait()) << "the daemon ended:\n" << log();
  idle_.clear();
  EXPECT_TRUE(eventually([&] { return ctl("ping").success(); }, 20s)) << log();

  exhaust();
  daemon_->signal(SIGTERM);
  auto st = daemon_->waitFor(15s);
  ASSERT_TRUE(st) << log();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describeWaitStatus(*st);
  daemon_.reset();
  EXPECT_FALSE(routed()) << routes();
  std::string table = routes();
  for (const char* route : {"0.0.0.0/1", "128.0.0.0/1", kEndpointIp})
    EXPECT_EQ(table.find(route), std::string::npos) << route << "\n" << table;
  EXPECT_NE(log().find("msg=\"routing cleared\""), std::string::npos) << log();
}

}  // namespace
}  // namespace ostrel::testing
