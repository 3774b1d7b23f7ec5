// ostreld killed with -9 (as root) in the middle of a connect, and while
// connected with the China networks routed and the resolver claimed: the
// daemon that follows gives the resolver back and removes the dead one's
// routes as it starts, and leaves a route it never added alone. The daemon
// runs in a client namespace with the route(8) stand-in applying routes to
// the kernel, the test edge in an edge namespace as the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_tun/daemon_over_edge.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// Not the daemon's: one of the person's own.
constexpr const char* kOwnRoute = "203.0.113.0/24 via 198.18.1.2";

class CrashRecovery : public DaemonOverEdge {
 protected:
  CrashRecovery() : DaemonOverEdge("crash", "crash-recovery") {}

  void kill9() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
    daemon_.reset();
  }
  bool hasRoute(const std::string& prefix) const {
    for (const auto& line : splitLines(routes()))
      if (line.starts_with(prefix)) return true;
    return false;
  }
  size_t logged(const std::string& what) const {
    std::string text = log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool connected() const {
    auto s = nlohmann::json::parse(ctl({"status"}).out, nullptr, false);
    return s.is_object() && s.value("connected", false);
  }
  std::string resolver() const { return readFile(dir_ + "/sim/networksetup.dns.json").valueOr(""); }
  std::string pin() const { return std::string(kEndpointIp) + " via"; }
};

TEST_F(CrashRecovery, TheNextDaemonRemovesWhatADaemonKilledConnectedStoppingOrConnectingLeft) {
  ASSERT_EQ(net_->client.ip({"route", "add", "203.0.113.0/24", "via", ThreeNamespaces::kEdgeIp}), "");
  ASSERT_TRUE(writeFileAtomic(dir_ + "/daemon/config.yml", "china_direct: true\n", 0644));

  // Killed while connected, then killed in the middle of a stop: its
  // route(8) held at one of the China networks, the resolver not yet given back.
  for (bool duringStop : {false, true}) {
    SCOPED_TRACE(duringStop ? "killed during a stop" : "killed while connected");
    ASSERT_TRUE(ctl({"start"}).success());
    ASSERT_TRUE(eventually([&] {
      return connected() && hasRoute("36.0.0.0/8 via") && hasRoute("27.128.0.0/10 via") && hasRoute(pin()) &&
             std::filesystem::exists(dir_ + "/daemon/dns-claimed");
    }, 15s)) << routes() << log();
    std::future<RunResult> stop;
    if (duringStop) {
      ASSERT_TRUE(writeFileAtomic(dir_ + "/sim/route.hang", "delete -net 1.0.1.0/24\n", 0644));
      stop = std::async(std::launch::async, [&] { return ctl({"stop"}); });
      ASSERT_TRUE(eventually([&] {
        return readFile(dir_ + "/sim/route.log").valueOr("").find(R"("delete","-net","1.0.1.0/24")") !=
               std::string::npos;
      }, 15s)) << log();
    }
    kill9();
    if (duringStop) {
      std::filesystem::remove(dir_ + "/sim/route.hang");
      stop.get();
    }
    ASSERT_TRUE(hasRoute("27.128.0.0/10 via")) << routes();
    ASSERT_NE(resolver().find("127.0.0.1"), std::string::npos);
    startDaemon();
    EXPECT_FALSE(hasRoute(pin())) << routes();
    for (const char* china : {"36.0.0.0/8", "27.32.0.0/12", "14.160.0.0/11", "27.128.0.0/10"})
      EXPECT_FALSE(hasRoute(china)) << china << "\n" << routes();
    EXPECT_EQ(resolver().find("127.0.0.1"), std::string::npos) << resolver();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/daemon/dns-claimed"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/daemon/routes-added"));
    EXPECT_TRUE(hasRoute(kOwnRoute)) << routes();
  }

  // Killed while connecting: the service does not answer, the endpoint is pinned.
  edge_.reset();
  size_t pins = logged("msg=\"endpoint pinned\"");
  ASSERT_TRUE(ctl({"start"}).success());
  ASSERT_TRUE(eventually([&] { return logged("msg=\"endpoint pinned\"") > pins && hasRoute(pin()); }, 15s))
      << routes() << log();
  kill9();
  ASSERT_TRUE(hasRoute(pin())) << routes();
  startDaemon();
  EXPECT_FALSE(hasRoute(pin())) << routes();
  EXPECT_TRUE(hasRoute(kOwnRoute)) << routes();
}

}  // namespace
}  // namespace ostrel::testing
