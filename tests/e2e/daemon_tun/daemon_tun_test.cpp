// ostreld end to end (as root): the daemon in a client namespace with the
// route(8) stand-in applying routes to the kernel and the networksetup
// stand-in, the test edge in an edge namespace as the service's endpoint
// (198.18.3.1:443, one hop behind the client's gateway), echo services in a
// far namespace behind the edge. Driven with `ostreld ctl` as the app would.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_tun/daemon_over_edge.h"
#include "tests/peers/dns_upstream/upstream_process.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint16_t kEchoPort = 7000;

class DaemonTun : public DaemonOverEdge {
 protected:
  DaemonTun() : DaemonOverEdge("dtun", "daemon-tun") {}

  void SetUp() override {
    setUpService();
    if (HasFatalFailure() || IsSkipped()) return;
    echo_ = std::make_unique<EchoService>(net_->far, kEchoPort);
    ASSERT_TRUE(echo_->ok());
    startDaemon();
  }
  void TearDown() override {
    echo_.reset();
    DaemonOverEdge::TearDown();
  }

  Json status() const {
    RunResult r = ctl({"status"});
    return r.success() ? Json::parse(r.out, nullptr, false) : Json();
  }
  // Waits until the daemon reports the tunnel up; its status then.
  Json waitUp() const {
    Json s;
    eventually([&] { return (s = status()).value("ok", false); }, 15s);
    return s;
  }

  bool hasRoute(const std::string& prefix) const {
    for (const auto& line : splitLines(routes()))
      if (line.starts_with(prefix)) return true;
    return false;
  }
  bool hasUtun() const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    return runProcess("/usr/sbin/ip", {"-n", net_->client.name(), "link", "show"}, o).out.find("utun") !=
           std::string::npos;
  }
  void expectNothingLeft() const {
    EXPECT_FALSE(hasRoute("0.0.0.0/1")) << routes();
    EXPECT_FALSE(hasRoute("128.0.0.0/1")) << routes();
    EXPECT_FALSE(hasRoute(kEndpointIp)) << routes();
    EXPECT_FALSE(hasUtun());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/daemon/dns-claimed"));
  }
  // The tunnel's routes. The gateway watcher re-asserts them once after a
  // connect, deleting and adding each, so a check may meet one missing.
  bool tunnelRouted() const {
    return hasRoute("0.0.0.0/1 dev utun0") && hasRoute("128.0.0.0/1 dev utun0") &&
           hasRoute(std::string(kEndpointIp) + " via 198.18.1.2 dev ce-c");
  }
  // A UDP and a TCP exchange with the far namespace, the datagram seen there
  // as coming from the tunnel's address (once no re-assertion is under way).
  void expectTrafficThroughTheTunnel() {
    EXPECT_TRUE(eventually([&] {
      return udpRoundTrip(net_->client, ThreeNamespaces::kFarIp, kEchoPort, "udp via tunnel", 1s) ==
                 "udp via tunnel" &&
             echo_->lastUdpPeer() == "172.16.0.2";
    }, 15s)) << echo_->lastUdpPeer() << "\n" << routes();
    UniqueFd tcp = tcpConnect(net_->client, ThreeNamespaces::kFarIp, kEchoPort);
    ASSERT_TRUE(tcp);
    std::string data(100000, 'q');
    EXPECT_EQ(tcpEcho(tcp.get(), data), data);
  }

  std::unique_ptr<EchoService> echo_;
};

TEST_F(DaemonTun, StartRoutesTheTunnelRestartReturnsItAndStopLeavesNothing) {
  // No config.yml: HTTP/3, the daemon's default.
  RunResult started = ctl({"start"});
  ASSERT_TRUE(started.success()) << started.err;
  EXPECT_EQ(splitLines(started.out).front(), "tunnel starting");
  Json up = waitUp();
  ASSERT_TRUE(up.value("ok", false)) << up.dump() << "\n" << log();
  EXPECT_EQ(up.value("tun_iface", ""), "utun0");
  EXPECT_TRUE(up.value("connected", false));
  EXPECT_FALSE(up.contains("tun_err"));
  EXPECT_NE(log().find("http2=false"), std::string::npos) << log();

  EXPECT_TRUE(eventually([&] { return tunnelRouted(); })) << routes();
  expectTrafficThroughTheTunnel();

  const uint64_t gen = up.value("route_gen", uint64_t(0));
  RunResult restarted = ctl({"restart"});
  ASSERT_TRUE(restarted.success()) << restarted.err;
  EXPECT_EQ(splitLines(restarted.out).front(), "tunnel reconnecting");
  Json again = waitUp();
  ASSERT_TRUE(again.value("ok", false)) << again.dump() << "\n" << log();
  EXPECT_EQ(again.value("route_gen", uint64_t(0)), gen + 2);
  EXPECT_TRUE(eventually([&] { return tunnelRouted(); })) << routes();
  expectTrafficThroughTheTunnel();

  RunResult stopped = ctl({"stop"});
  ASSERT_TRUE(stopped.success()) << stopped.err;
  EXPECT_EQ(splitLines(stopped.out).front(), "tunnel stopped");
  Json off = status();
  EXPECT_FALSE(off.value("tunnel_on", true));
  EXPECT_EQ(off.value("tun_iface", "x"), "");
  expectNothingLeft();
}

TEST_F(DaemonTun, SigtermWithTheTunnelUpOverHttp2LeavesNothingBehind) {
  ASSERT_TRUE(writeFileAtomic(dir_ + "/daemon/config.yml", "http2: true\n", 0644));
  ASSERT_TRUE(ctl({"start"}).success());
  ASSERT_TRUE(waitUp().value("ok", false)) << log();
  ASSERT_TRUE(eventually([&] { return tunnelRouted(); })) << routes();
  daemon_->signal(SIGTERM);
  auto st = daemon_->waitFor(10s);
  ASSERT_TRUE(st) << log();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describeWaitStatus(*st);
  daemon_.reset();
  expectNothingLeft();
  EXPECT_NE(log().find("tunnel stopped"), std::string::npos) << log();
  EXPECT_NE(log().find("http2=true"), std::string::npos) << log();
}

// The embedded DNS proxy forwards to an upstream in the far namespace, so the
// queries can only reach it through the tunnel; AAAA answers are stripped for
// names that go through the tunnel, and the resolver claim is given back.
TEST_F(DaemonTun, EmbeddedDnsProxyAnswersThroughTheTunnelAndReleasesTheResolver) {
  std::optional<peers::dns::UpstreamProcess> upstream;
  net_->far.run([&] {
    upstream = peers::dns::UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/dns-ca.pem", ThreeNamespaces::kFarIp);
  });
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(writeFileAtomic(dir_ + "/daemon/config.yml",
                              "dns:\n  mode: custom\n  custom: " + upstream->plainAddress() + "\n", 0644));
  ASSERT_TRUE(ctl({"start"}).success());
  Json up = waitUp();
  ASSERT_TRUE(up.value("ok", false)) << log();
  EXPECT_EQ(up.value("dns_upstream", ""), upstream->plainAddress()) << up.dump();
  ASSERT_TRUE(eventually([&] { return tunnelRouted(); })) << routes();

  std::vector<std::string> a, aaaa;
  net_->client.run([&] {
    eventually([&] { return !(a = peers::dns::kdigShort(53, {"www.example.test", "A"})).empty(); }, 10s);
    aaaa = peers::dns::kdigShort(53, {"www.example.test", "AAAA"});
  });
  EXPECT_EQ(a, std::vector<std::string>{"10.1.2.3"}) << log();
  EXPECT_TRUE(aaaa.empty()) << join(aaaa, ",");
  EXPECT_EQ(readFile(dir_ + "/daemon/dns-claimed").valueOr(""), "Wi-Fi\n");
  EXPECT_NE(readFile(dir_ + "/sim/networksetup.dns.json").valueOr("").find("127.0.0.1"), std::string::npos);

  ASSERT_TRUE(ctl({"stop"}).success());
  expectNothingLeft();
  EXPECT_EQ(readFile(dir_ + "/sim/networksetup.dns.json").valueOr("").find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
