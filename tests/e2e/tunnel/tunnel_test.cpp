// The engine end to end (as root): Run in a client namespace with its utun
// device and config.json's address; the test edge as a program in an edge
// namespace, forwarding through its TUN device to a far namespace with echo
// services. Traffic through the tunnel, the edge killed in mid-stream and
// started again, killed while traffic goes on and back within seconds, and
// twenty reconnects without a leaked descriptor or thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/config/config.h"
#include "engine/nativetun/native_tun.h"
#include "tests/e2e/tunnel/edge_process.h"
#include "tests/e2e/tunnel/engine_log_capture.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEdgePort = 8443;
constexpr uint16_t kEchoPort = 7000;
constexpr std::chrono::milliseconds kReconnectDelay = 150ms;

// engine::Run on a thread inside a namespace, its callbacks recorded.
class EngineRun {
 public:
  EngineRun(const NetNs& ns, engine::NativeTunConfig cfg) {
    cfg.OnDeviceFunc = [this](const std::string& name) { note(device_, name); };
    cfg.OnConnectFunc = [this] { note(connects_); };
    cfg.OnDisconnectFunc = [this] { note(disconnects_); };
    thread_ = std::thread([this, &ns, cfg]() mutable {
      Result<void> r = Error("namespace not entered");
      if (ns.enter()) r = engine::Run(stop_.get_token(), std::move(cfg));
      std::lock_guard lock(mu_);
      result_ = r;
      cv_.notify_all();
    });
  }
  ~EngineRun() { stop(); }

  bool waitConnects(size_t n, std::chrono::milliseconds limit = 10s) { return wait(connects_, n, limit); }
  bool waitDisconnects(size_t n, std::chrono::milliseconds limit = 10s) { return wait(disconnects_, n, limit); }
  Clock::time_point connectedAt(size_t i) {
    std::lock_guard lock(mu_);
    return connects_.at(i);
  }
  Clock::time_point disconnectedAt(size_t i) {
    std::lock_guard lock(mu_);
    return disconnects_.at(i);
  }
  std::string device() {
    std::lock_guard lock(mu_);
    return deviceName_;
  }
  // Stops the run; its result, once it has returned within limit.
  std::optional<Result<void>> stop(std::chrono::milliseconds limit = 5s) {
    stop_.request_stop();
    std::unique_lock lock(mu_);
    bool returned = cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    lock.unlock();
    if (returned && thread_.joinable()) thread_.join();
    return returned ? result_ : std::nullopt;
  }

 private:
  void note(std::vector<Clock::time_point>& events, std::string name = "") {
    std::lock_guard lock(mu_);
    events.push_back(Clock::now());
    if (!name.empty()) deviceName_ = name;
    cv_.notify_all();
  }
  bool wait(const std::vector<Clock::time_point>& events, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> device_, connects_, disconnects_;
  std::string deviceName_;
  std::optional<Result<void>> result_;
  std::stop_source stop_;
  std::thread thread_;
};

// The transport, and over HTTP/3 the edge's server: the one built on the
// engine's own HTTP/3 code or nghttp3's.
struct Transport {
  bool http2;
  const char* http3Side;
};
// The case's name, also in the test log.
std::string transportName(const Transport& t) {
  return t.http2 ? std::string("Http2") : std::string("Http3") + (t.http3Side[0] == 'n' ? "Nghttp3Edge" : "EngineEdge");
}
void PrintTo(const Transport& t, std::ostream* os) { *os << transportName(t); }

class TunnelE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    net_ = std::make_unique<ThreeNamespaces>("tun");
    if (!net_->failure.empty()) GTEST_SKIP() << net_->failure;
    dir_ = makeTempDirFor("tunnel");
    ASSERT_TRUE(writeFileAtomic(dir_ + "/edge-key.pem", keys_.edgeKeyPem(), 0600));
    ASSERT_TRUE(writeFileAtomic(dir_ + "/config.json", keys_.configJson(ThreeNamespaces::kEdgeIp), 0600));
    ASSERT_TRUE(engine::LoadConfig(dir_ + "/config.json"));
    echo_ = std::make_unique<EchoService>(net_->far, kEchoPort);
    ASSERT_TRUE(echo_->ok());
    edge_ = std::make_unique<EdgeProcess>(net_->edge, dir_ + "/edge-key.pem",
                                          std::string(ThreeNamespaces::kEdgeIp) + ":" + std::to_string(kEdgePort),
                                          "oedge0");
    ASSERT_EQ(startEdge(), "");
  }
  void TearDown() override {
    engine_.reset();
    edge_.reset();
    echo_.reset();
    net_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string startEdge() {
    std::string failed = edge_->start({"-h3", GetParam().http3Side});
    return failed.empty() ? net_->routeEdgeTun("oedge0") : failed;
  }

  // The engine in the client namespace; the far network routed into its device.
  void startEngine(std::chrono::milliseconds reconnectDelay = kReconnectDelay) {
    engine::NativeTunConfig cfg;
    cfg.InterfaceName = "utun";
    cfg.Port = kEdgePort;
    cfg.UseHTTP2 = GetParam().http2;
    cfg.ReconnectDelay = reconnectDelay;
    engine_ = std::make_unique<EngineRun>(net_->client, cfg);
    ASSERT_TRUE(engine_->waitConnects(1)) << log_.all();
    ASSERT_EQ(engine_->device(), "utun0");
    ASSERT_EQ(net_->client.ip({"route", "add", "198.18.2.0/24", "dev", "utun0"}), "");
  }

  // How the edge goes away: killed outright over HTTP/2, whose TCP
  // connection the kernel then resets; over HTTP/3 told to stop, so that it
  // closes its QUIC connections (a killed one is noticed only at QUIC's idle
  // time-out, as nothing answers for it).
  void killEdge() { edge_->kill(GetParam().http2 ? SIGKILL : SIGTERM); }

  std::string udp(const std::string& payload) {
    return udpRoundTrip(net_->client, ThreeNamespaces::kFarIp, kEchoPort, payload);
  }

  EdgeKeys keys_;
  EngineLogCapture log_;
  std::unique_ptr<ThreeNamespaces> net_;
  std::unique_ptr<EchoService> echo_;
  std::unique_ptr<EdgeProcess> edge_;
  std::unique_ptr<EngineRun> engine_;
  std::string dir_;
};

TEST_P(TunnelE2E, CarriesUdpAndTcpAndComesBackAfterTheEdgeDiesInMidStream) {
  startEngine();
  EXPECT_EQ(udp("hello through the tunnel"), "hello through the tunnel");
  EXPECT_EQ(echo_->lastUdpPeer(), "172.16.0.2");  // the device's address: it came through the tunnel
  UniqueFd tcp = tcpConnect(net_->client, ThreeNamespaces::kFarIp, kEchoPort, 10s);
  ASSERT_TRUE(tcp);
  std::string block(200000, 'a');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
  ASSERT_EQ(tcpEcho(tcp.get(), block), block);

  // Kill the edge while a stream is on its way; the stream's bytes wait in
  // TCP's retransmissions until the tunnel is back.
  std::string stream(400000, 'z');
  std::string echoed;
  std::jthread streamer([&] { echoed = tcpEcho(tcp.get(), stream); });
  std::this_thread::sleep_for(20ms);
  killEdge();
  ASSERT_TRUE(engine_->waitDisconnects(1)) << log_.all();
  EXPECT_TRUE(log_.has("Tunnel connection lost: ")) << log_.all();
  ASSERT_EQ(startEdge(), "");
  ASSERT_TRUE(engine_->waitConnects(2)) << log_.all();
  EXPECT_GE(engine_->connectedAt(1) - engine_->disconnectedAt(0), kReconnectDelay);

  EXPECT_EQ(udp("and again"), "and again");
  UniqueFd fresh = tcpConnect(net_->client, ThreeNamespaces::kFarIp, kEchoPort, 10s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(tcpEcho(fresh.get(), block), block);
  streamer.join();
  EXPECT_EQ(echoed.size(), stream.size());  // the interrupted stream resumed

  auto result = engine_->stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  EXPECT_TRUE(engine_->waitDisconnects(2, 0ms));
  EXPECT_NE(net_->client.ip({"link", "show", "dev", "utun0"}), "");  // the device is gone
}

TEST_P(TunnelE2E, TwentyReconnectsLeaveNoDescriptorOrThreadBehind) {
  // Longer than the edge's restart, so that a QUIC attempt's first Initial
  // finds it up instead of waiting out a retransmission.
  startEngine(250ms);
  ASSERT_EQ(udp("warm"), "warm");
  const size_t fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
  for (size_t i = 1; i <= 20; ++i) {
    killEdge();
    ASSERT_TRUE(engine_->waitDisconnects(i)) << "round " << i << "\n" << log_.all();
    ASSERT_EQ(startEdge(), "");
    ASSERT_TRUE(engine_->waitConnects(i + 1)) << "round " << i << "\n" << log_.all();
    ASSERT_EQ(udp("round " + std::to_string(i)), "round " + std::to_string(i));
  }
  // The ended connections' tasks are joined before each new attempt.
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") == threads; })) << countEntries("/proc/self/task")
                                                                                       << " threads, " << threads
                                                                                       << " before";
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(log_.count("Pump shutdown grace"), 0u);
}

// The edge killed outright (no CONNECTION_CLOSE, no TCP reset by a process)
// and started again half a second later, while traffic goes on: the tunnel
// carries it again within seconds on either transport. Over HTTP/3 the
// client hears the port refuse its packets or the new edge reset the old
// connection; nothing waits for QUIC's idle time-out.
TEST_P(TunnelE2E, AnEdgeKilledAndStartedAgainCarriesTrafficWithinSeconds) {
  startEngine(1000ms);  // the daemon's delay between connections
  ASSERT_EQ(udp("before"), "before");
  edge_->kill(SIGKILL);
  for (auto until = Clock::now() + 500ms; Clock::now() < until;)
    udpRoundTrip(net_->client, ThreeNamespaces::kFarIp, kEchoPort, "into the void", 50ms);
  ASSERT_EQ(startEdge(), "");
  const auto restarted = Clock::now();
  std::string echoed;
  while (echoed.empty() && Clock::now() - restarted < 20s)
    echoed = udpRoundTrip(net_->client, ThreeNamespaces::kFarIp, kEchoPort, "after", 200ms);
  EXPECT_EQ(echoed, "after");
  EXPECT_LT(Clock::now() - restarted, 5s) << log_.all();
  EXPECT_TRUE(log_.has("Tunnel connection lost: ")) << log_.all();
}

TEST_P(TunnelE2E, FullSizePacketsPassWithinTheFirstSecond) {
  // A path of 1400 bytes between client and edge, as behind many tunnels:
  // room for the datagram of a 1280-byte packet, not for QUIC's largest
  // probe.
  for (const auto& [ns, dev] : {std::pair{&net_->client, "ce-c"}, std::pair{&net_->edge, "ce-e"}})
    ASSERT_EQ(ns->ip({"link", "set", dev, "mtu", "1400"}), "");
  startEngine();
  const auto connected = engine_->connectedAt(0);
  // 1252 bytes of UDP: a 1280-byte IP packet that may not be fragmented, and
  // an echo as large. The first may meet an edge still probing its own path,
  // so a lost echo is tried again; an ICMP answer from the engine would make
  // the system refuse every later one.
  const std::string payload(1252, 'm');
  std::string echoed;
  while (echoed.empty() && Clock::now() - connected < 1s)
    echoed = udpRoundTrip(net_->client, ThreeNamespaces::kFarIp, kEchoPort, payload, 100ms, true);
  EXPECT_EQ(echoed.size(), payload.size()) << log_.all();
  EXPECT_FALSE(log_.has("Path MTU too small")) << log_.all();
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelE2E,
                         ::testing::Values(Transport{true, "engine"}, Transport{false, "engine"},
                                           Transport{false, "nghttp3"}),
                         [](const auto& info) { return transportName(info.param); });

}  // namespace
}  // namespace ostrel::testing
