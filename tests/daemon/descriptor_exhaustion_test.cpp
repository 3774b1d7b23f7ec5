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
#include "tests/e2e/daemon_tun/daemon_over_edge.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

class DescriptorExhaustion : public DaemonOverEdge {
 protected:
  DescriptorExhaustion() : DaemonOverEdge("fdx", "fd-exhaustion") {}

  void TearDown() override {
    idle_.clear();
    DaemonOverEdge::TearDown();
  }

  RunResult ctl(const std::string& cmd) const { return DaemonOverEdge::ctl({cmd}, 10s); }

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

  std::vector<UniqueFd> idle_;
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
  std::this_thread::sleep_for(1s);  // accept tries again every 100 ms meanwhile
  // One record per run of failures, not one per try. A descriptor that the
  // daemon's own work frees in between (a route command's pipes) lets one
  // accept through and starts a new run, so allow a few runs, far below ten.
  EXPECT_LE(acceptFailures(), 3u) << "a record for every try";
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

// Without a tunnel nothing else in the daemon frees a descriptor: the clients
// that leave must be room enough for the next one.
TEST(DescriptorExhaustionWithoutTunnel, ClientsThatLeaveMakeRoomForTheNext) {
  DaemonProcess d;
  auto pong = [&] { return d.request("{\"cmd\":\"ping\"}").find("\"ok\":true") != std::string::npos; };
  ASSERT_TRUE(pong());
  size_t open = countEntries(("/proc/" + std::to_string(d.child().pid()) + "/fd").c_str());
  rlimit limit{open + 4, open + 4};
  ASSERT_EQ(prlimit(d.child().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  {
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(dialUnix(d.sock()));
    ASSERT_TRUE(eventually([&] {
      return readFile(d.logPath()).valueOr("").find("accept failed; retrying") != std::string::npos;
    }, 20s));
  }
  EXPECT_TRUE(eventually(pong, 15s)) << readFile(d.logPath()).valueOr("");
}

}  // namespace
}  // namespace ostrel::testing
