#include "app/proxy/socks_gateway.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "tests/app/nobody_flood.h"
#include "tests/app/proxy_test_peers.h"

namespace ostrel::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string portBytes(uint16_t p) { return bytes({p >> 8, p & 0xFF}); }

std::string replyBytes(int rep) { return bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

// A CONNECT request to name:port.
std::string connectTo(const std::string& name, uint16_t port) {
  return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + portBytes(port);
}

// A tunnel through the gateway for the request, greeting and request in one
// write; invalid when the gateway did not answer with success.
UniqueFd socksTunnel(uint16_t proxyPort, const std::string& request, int receiveBuffer = 0) {
  UniqueFd fd = connectLoopback(proxyPort, "127.0.0.1", receiveBuffer);
  if (!fd.valid()) return fd;
  sendAll(fd.get(), bytes({5, 1, 0}) + request);
  if (readFor(fd.get(), 3s, 12) != bytes({5, 0}) + replyBytes(0)) return {};
  return fd;
}

// A tunnel through the gateway to 127.0.0.1:destPort.
UniqueFd socksConnect(uint16_t proxyPort, uint16_t destPort, int receiveBuffer = 0) {
  return socksTunnel(proxyPort, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(destPort), receiveBuffer);
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway.start(0).ok()); }
  uint16_t port() const { return gateway.listenPort(); }

  // Greets, sends the request and returns everything the gateway answered
  // before closing (or within the time).
  std::string exchange(const std::string& request, bool* closed = nullptr) {
    UniqueFd fd = connectLoopback(port());
    EXPECT_TRUE(fd.valid());
    sendAll(fd.get(), bytes({5, 1, 0}));
    EXPECT_EQ(readFor(fd.get(), 2s, 2), bytes({5, 0}));
    sendAll(fd.get(), request);
    std::string got = readFor(fd.get(), 2s, 10);
    bool c = false;
    readFor(fd.get(), 1s, SIZE_MAX, &c);
    if (closed) *closed = c;
    return got;
  }

  LocalSocksGateway gateway{{}, {.listenLimit = 3000ms, .dialLimit = 1000ms}};
  OriginServer origin{"origin"};
};

TEST_F(GatewayTest, CurlReachesTheOriginInEveryAddressingMode) {
  const std::string url = "http://localhost:" + std::to_string(origin.port()) + "/hello";
  const std::string proxy = "127.0.0.1:" + std::to_string(port());
  for (std::vector<std::string> mode : {std::vector<std::string>{"--socks5-hostname", proxy},
                                        {"--socks5", proxy},
                                        {"-x", "socks5h://" + proxy}}) {
    mode.push_back(url);
    auto r = curl(mode);
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_EQ(r.out, "origin GET /hello HTTP/1.1") << mode[0];
  }
}

TEST_F(GatewayTest, ListensOnIPv6LoopbackToo) {
  UniqueFd fd = connectLoopback(port(), "::1");
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), bytes({5, 1, 0}));
  EXPECT_EQ(readFor(fd.get(), 2s, 2), bytes({5, 0}));
}

TEST_F(GatewayTest, RepliesByTheOrderOfItsChecks) {
  const uint16_t self = port();
  struct Case {
    const char* what;
    std::string request;
    int rep;
  } cases[] = {
      {"BIND gets 7 after its destination", bytes({5, 2, 0, 1, 127, 0, 0, 1}) + portBytes(origin.port()), 7},
      {"UDP ASSOCIATE with a name gets 7", bytes({5, 3, 0, 3, 1, 'a'}) + portBytes(80), 7},
      {"unknown address type gets 1 before the command", bytes({5, 2, 0, 9}), 1},
      {"IPv6 gets 8", bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1}) + portBytes(80), 8},
      {"IPv6 with BIND gets 7", bytes({5, 2, 0, 4}) + std::string(16, '\0') + portBytes(80), 7},
      {"empty name gets 1", bytes({5, 1, 0, 3, 0}) + portBytes(80), 1},
      {"invalid UTF-8 name gets 1", bytes({5, 1, 0, 3, 2, 0xC3, 0x28}) + portBytes(80), 1},
      // Looked up as a C string, the name would be the address before the NUL.
      {"name with a NUL gets 1", bytes({5, 1, 0, 3, 18}) + std::string("127.0.0.1\0.example", 18) + portBytes(origin.port()), 1},
      {"name with a NUL at its own port gets 1", bytes({5, 1, 0, 3, 10}) + std::string("127.0.0.1\0", 10) + portBytes(self), 1},
      {"own port on 127.0.0.1 gets 2", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(self), 2},
      {"own port as LOCALHOST gets 2", bytes({5, 1, 0, 3, 9}) + "LOCALHOST" + portBytes(self), 2},
      {"own port as 0.0.0.0 name gets 2", bytes({5, 1, 0, 3, 7}) + "0.0.0.0" + portBytes(self), 2},
      {"port 0 gets 1", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(0), 1},
      // The longest names: the port is read after them, so port 0 still counts.
      {"port 0 after a name of 254 bytes gets 1", bytes({5, 1, 0, 3, 254}) + std::string(254, 'a') + portBytes(0), 1},
      {"port 0 after a name of 255 bytes gets 1", bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + portBytes(0), 1},
      {"refused destination gets 5", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(freePort()), 5},
      {"IPv6-only name gets 5 (IPv4 only)", bytes({5, 1, 0, 3, 3}) + "::1" + portBytes(origin.port()), 5},
  };
  for (const auto& c : cases) {
    bool closed = false;
    EXPECT_EQ(exchange(c.request, &closed), replyBytes(c.rep)) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
}

TEST_F(GatewayTest, DialsAnotherPortOnItsOwnAddress) {
  UniqueFd fd = connectLoopback(port());
  sendAll(fd.get(), bytes({5, 1, 2}));  // offers username/password only
  ASSERT_EQ(readFor(fd.get(), 2s, 2), bytes({5, 0}));
  sendAll(fd.get(), bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(origin.port()));
  ASSERT_EQ(readFor(fd.get(), 2s, 10), replyBytes(0));
  sendAll(fd.get(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(readFor(fd.get(), 2s).find("origin GET /x HTTP/1.1"), std::string::npos);
}

TEST_F(GatewayTest, BadGreetingsAndCutRequestsAreClosedWithoutAnswer) {
  for (const std::string& greeting : {bytes({4, 1, 0}), bytes({5}), bytes({5, 3, 0})}) {
    UniqueFd fd = connectLoopback(port());
    sendAll(fd.get(), greeting);
    ::shutdown(fd.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(readFor(fd.get(), 2s, SIZE_MAX, &closed), "");
    EXPECT_TRUE(closed);
  }
  bool closed = false;
  EXPECT_EQ(exchange(bytes({4, 1, 0, 1}), &closed), "");  // request version 4
  EXPECT_TRUE(closed);
  // A destination cut short still gets reply 1.
  UniqueFd fd = connectLoopback(port());
  sendAll(fd.get(), bytes({5, 1, 0}));
  readFor(fd.get(), 2s, 2);
  sendAll(fd.get(), bytes({5, 1, 0, 1, 127, 0}));
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(readFor(fd.get(), 2s), replyBytes(1));
}

TEST_F(GatewayTest, PipelinedBytesBehindTheRequestReachTheDestination) {
  UniqueFd fd = connectLoopback(port());
  // Greeting, request and payload in one write: exact reads leave the payload alone.
  sendAll(fd.get(), bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(origin.port()) +
                        "GET /early HTTP/1.1\r\n\r\n");
  std::string got = readFor(fd.get(), 2s);
  EXPECT_EQ(got.substr(0, 12), bytes({5, 0}) + replyBytes(0));
  EXPECT_NE(got.find("origin GET /early"), std::string::npos);
}

TEST_F(GatewayTest, AClientThatHalfClosesStillGetsItsAnswer) {
  EndOfStreamServer server;
  UniqueFd fd = socksConnect(port(), server.port());
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), "all of the request");
  ::shutdown(fd.get(), SHUT_WR);
  bool closed = false;
  std::string got = readFor(fd.get(), 3s, SIZE_MAX, &closed);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\nall of the request");
  EXPECT_TRUE(closed);
}

TEST(Gateway, AClientSilentBeforeItsRequestIsClosed) {
  LocalSocksGateway gateway{{}, {.listenLimit = 3000ms, .dialLimit = 1000ms, .greetingLimit = 300ms}};
  ASSERT_TRUE(gateway.start(0).ok());
  OriginServer origin("origin");
  struct {
    const char* what;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"nothing sent", "", ""},
      {"greeting only", bytes({5, 1, 0}), bytes({5, 0})},
      {"request cut short", bytes({5, 1, 0, 5, 1, 0}), bytes({5, 0})},
  };
  for (const auto& c : cases) {
    UniqueFd fd = connectLoopback(gateway.listenPort());
    sendAll(fd.get(), c.sent);
    bool closed = false;
    EXPECT_EQ(readFor(fd.get(), 3s, SIZE_MAX, &closed), c.answer) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  // The limit ends with the request: a tunnel may stay quiet for longer.
  UniqueFd tunnel = socksConnect(gateway.listenPort(), origin.port());
  ASSERT_TRUE(tunnel.valid());
  std::this_thread::sleep_for(500ms);
  sendAll(tunnel.get(), "GET /later HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(tunnel.get(), 3s).find("origin GET /later"), std::string::npos);
}

// Three transfers that the gateway can never finish relaying keep its
// connections busy (source and sinks cost nothing and buffer plenty, so the
// gateway is always the slow side); a small request beside them is still
// answered at once.
TEST(Gateway, ASmallRequestIsAnsweredWhileBulkTransfersRun) {
  LocalSocksGateway gateway;
  ASSERT_TRUE(gateway.start(0).ok());
  BulkSource source(5s);
  OriginServer origin("origin");
  std::atomic<bool> stop{false};
  std::atomic<size_t> drained{0};
  std::vector<std::thread> sinks;
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = socksConnect(gateway.listenPort(), source.port(), 32 << 20);
    ASSERT_TRUE(fd.valid());
    sinks.emplace_back([&stop, &drained, fd = std::move(fd)] {
      char buf[1 << 16];
      while (!stop) {
        // Discarded in the kernel: the sink is never the slow side.
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
        if (n <= 0) return;
        drained += static_cast<size_t>(n);
      }
    });
  }
  for (int i = 0; i < 300 && drained < (64u << 20); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(drained, 64u << 20) << "the bulk transfers did not get going";

  std::vector<std::chrono::milliseconds> took;
  std::string seen;
  for (int i = 0; i < 9; ++i) {
    auto started = std::chrono::steady_clock::now();
    UniqueFd fd = socksConnect(gateway.listenPort(), origin.port());
    ASSERT_TRUE(fd.valid());
    sendAll(fd.get(), "GET /small HTTP/1.1\r\n\r\n");
    EXPECT_NE(readFor(fd.get(), 5s).find("origin GET /small"), std::string::npos);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    seen += std::to_string(took.back().count()) + " ms ";
  }
  stop = true;
  for (auto& t : sinks) t.join();
  // The median, so that a core given to another process for a while does not decide.
  std::nth_element(took.begin(), took.begin() + 4, took.end());
  EXPECT_LT(took[4], 50ms) << seen;
}

// At its cap the gateway keeps a newcomer in the listen queue until the
// connection quiet longest has been quiet for shedAfter, then closes that one
// for it; a tunnel in use keeps its place.
TEST(Gateway, AtItsCapANewcomerTakesThePlaceOfTheQuietest) {
  OriginServer origin("origin");
  LocalSocksGateway gateway({}, {}, {.maxConnections = 2, .shedAfter = 300ms});
  ASSERT_TRUE(gateway.start(0).ok());
  UniqueFd quiet = connectLoopback(gateway.listenPort());
  sendAll(quiet.get(), bytes({5, 1, 0}));
  ASSERT_EQ(readFor(quiet.get(), 2s, 2), bytes({5, 0}));
  const auto quietSince = std::chrono::steady_clock::now();
  UniqueFd busy = socksConnect(gateway.listenPort(), origin.port());
  ASSERT_TRUE(busy.valid());
  sendAll(busy.get(), "GET /busy HTTP/1.1\r\n\r\n");  // heard after the quiet one

  UniqueFd newcomer = socksConnect(gateway.listenPort(), origin.port());
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quietSince);
  ASSERT_TRUE(newcomer.valid());
  EXPECT_GE(waited.count(), 250) << "admitted before anyone was quiet long enough";
  bool closed = false;
  readFor(quiet.get(), 2s, SIZE_MAX, &closed);
  EXPECT_TRUE(closed) << "the quietest keeps its place";
  EXPECT_NE(readFor(busy.get(), 2s).find("origin GET /busy"), std::string::npos);
  sendAll(newcomer.get(), "GET /newcomer HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(newcomer.get(), 2s).find("origin GET /newcomer"), std::string::npos);
}

// A connection whose place is taken while it dials a destination that never
// answers ends at once, its dial with it, instead of holding its descriptors
// until the dial's limit.
TEST(Gateway, AConnectionGivenUpWhileItDialsEndsAtOnce) {
  // A listener whose queue is full drops every further handshake.
  UniqueFd blackhole(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blackhole.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(blackhole.get(), 0), 0);
  const uint16_t hole = localPort(blackhole.get());
  UniqueFd queued = connectLoopback(hole);
  ASSERT_TRUE(queued.valid());

  OriginServer origin("origin");
  LocalSocksGateway gateway({}, {.dialLimit = 30s}, {.maxConnections = 1, .shedAfter = 200ms});
  ASSERT_TRUE(gateway.start(0).ok());
  UniqueFd dialing = connectLoopback(gateway.listenPort());
  sendAll(dialing.get(), bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(hole));
  ASSERT_EQ(readFor(dialing.get(), 2s, 2), bytes({5, 0}));
  EXPECT_EQ(readFor(dialing.get(), 300ms, 1), "") << "the dial did not hang";

  UniqueFd newcomer = socksConnect(gateway.listenPort(), origin.port());
  ASSERT_TRUE(newcomer.valid());
  bool closed = false;
  readFor(dialing.get(), 2s, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  for (int i = 0; i < 200 && gateway.connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateway.connections(), 1u) << "the given up connection still dials";
}

// A place that leaves is taken at once by the newcomer waiting for it, long
// before the quiet time would have freed one.
TEST(Gateway, AtItsCapANewcomerTakesAPlaceThatLeavesAtOnce) {
  OriginServer origin("origin");
  LocalSocksGateway gateway({}, {}, {.maxConnections = 1, .shedAfter = 30s});
  ASSERT_TRUE(gateway.start(0).ok());
  UniqueFd holder = connectLoopback(gateway.listenPort());
  sendAll(holder.get(), bytes({5, 1, 0}));
  ASSERT_EQ(readFor(holder.get(), 2s, 2), bytes({5, 0}));
  UniqueFd newcomer = connectLoopback(gateway.listenPort());  // waits in the listen queue
  sendAll(newcomer.get(), bytes({5, 1, 0}));
  EXPECT_EQ(readFor(newcomer.get(), 300ms, 2), "");
  holder.reset();
  EXPECT_EQ(readFor(newcomer.get(), 2s, 2), bytes({5, 0}));
}

// Another account floods the gateway with one-byte greetings, opening each
// again as soon as it is closed, in a process of 1,024 descriptors: real
// CONNECTs to a local peer are still served, each within its bound, and the
// gateway holds no more connections than its cap.
TEST(GatewayAbuse, ARealConnectIsServedWhileNobodyFloodsGreetings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  constexpr size_t kFlood = 1500;
  NobodyFlood flood({.connections = kFlood, .sent = bytes({5}), .reopenAtOnce = true});  // before any thread
  rlimit limit{}, was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  limit = was;
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  OriginServer origin("origin");
  LocalSocksGateway gateway;
  ASSERT_TRUE(gateway.start(0).ok());
  const size_t idle = openDescriptors();
  ASSERT_TRUE(flood.start(gateway.listenPort()));

  // A newcomer waits about kShedAfter for every kMaxConnections clients ahead
  // of it; 1.5 s more for the work itself under the sanitizers.
  const auto bound = kShedAfter * ((kFlood + kMaxConnections - 1) / kMaxConnections) + 1500ms;
  size_t tries = 0, served = 0, mostDescriptors = 0, mostConnections = 0;
  std::chrono::milliseconds slowest{0};
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++tries) {
    auto started = std::chrono::steady_clock::now();
    UniqueFd fd = socksConnect(gateway.listenPort(), origin.port());
    if (fd.valid()) {
      sendAll(fd.get(), "GET /real HTTP/1.1\r\n\r\n");
      if (readFor(fd.get(), 3s).find("origin GET /real") != std::string::npos) ++served;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    slowest = std::max(slowest, took);
    mostDescriptors = std::max(mostDescriptors, openDescriptors());
    mostConnections = std::max(mostConnections, gateway.connections());
  }
  ::setrlimit(RLIMIT_NOFILE, &was);  // the report needs descriptors of its own
  EXPECT_EQ(served, tries);
  EXPECT_LE(slowest.count(), bound.count()) << "ms";
  EXPECT_LE(mostConnections, kMaxConnections + kGivingUpAtOnce);  // given up ones may not have gone yet
  // Each connection holds a descriptor; the few beyond are this test's own.
  EXPECT_LE(mostDescriptors, idle + kMaxConnections + kGivingUpAtOnce + 16);
}

// Another account opens tunnels through the gateway to a listener that sends
// as fast as it may, and never reads them: what the gateway keeps for them
// stays within each direction's allowance and the budget they share, while a
// well-formed tunnel beside them carries a transfer, every byte in place.
TEST(GatewayAbuse, TunnelsNobodyNeverReadsHoldNoMoreThanTheirRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  constexpr size_t kTunnels = 400;
  UniqueFd farListener = listenLoopback();  // the far end's port, before the fork
  const uint16_t far = localPort(farListener.get());
  NobodyFlood flood({.connections = kTunnels,
                     .sent = bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(far),
                     .renew = std::chrono::hours(1),
                     .reads = false,
                     .receiveBuffer = 4096});
  CountingSource source(std::move(farListener));
  LocalSocksGateway gateway;
  ASSERT_TRUE(gateway.start(0).ok());
  ASSERT_TRUE(flood.start(gateway.listenPort()));

  size_t mostHeld = 0, mostConnections = 0;
  auto sample = [&] {
    mostHeld = std::max(mostHeld, gateway.heldTunnelBytes());
    mostConnections = std::max(mostConnections, gateway.connections());
  };
  // Until every tunnel is up and their pumps have filled what they may.
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    sample();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(mostConnections, kTunnels) << "the flood's tunnels did not all open";
  EXPECT_GT(mostHeld, kTunnels * kTunnelAllowance / 2) << "the flood's tunnels held nothing";

  UniqueFd fd = socksConnect(gateway.listenPort(), source.port());
  ASSERT_TRUE(fd.valid());
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      sample();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(readCounting(fd.get(), 16 << 20, 10s));
  done = true;
  sampler.join();
  // Two directions a connection, each within its allowance beyond its share.
  EXPECT_LE(mostHeld, 2 * mostConnections * kTunnelAllowance + kTunnelBudget);
}

TEST_F(GatewayTest, StartWhileRunningKeepsThePortAndStopLeavesTunnelsUp) {
  const uint16_t first = port();
  EXPECT_TRUE(gateway.start(first + 1).ok());
  EXPECT_EQ(gateway.listenPort(), first);

  UniqueFd tunnel = connectLoopback(first);
  sendAll(tunnel.get(), bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(origin.port()));
  ASSERT_EQ(readFor(tunnel.get(), 2s, 12).size(), 12u);

  gateway.stop();
  EXPECT_FALSE(gateway.running());
  for (int i = 0; i < 100 && connectLoopback(first); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(connectLoopback(first).valid());

  sendAll(tunnel.get(), "GET /after-stop HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(tunnel.get(), 2s).find("origin GET /after-stop"), std::string::npos);

  ASSERT_TRUE(gateway.start(first).ok());  // can start again
  EXPECT_TRUE(connectLoopback(first).valid());
}

TEST(Gateway, StartFailuresNameTheSettingsPort) {
  UniqueFd holder = listenLoopback();
  const uint16_t held = localPort(holder.get());
  int cleared = 0;
  LocalSocksGateway gateway({.clearPort = [&](int p) { cleared = p; }, .settingsSocksPort = [] { return 19999; }}, {});
  auto r = gateway.start(held);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cleared, held);
  EXPECT_EQ(r.error().code(), kGatewayBindFailed);
  EXPECT_EQ(r.error().message(), "兼容 SOCKS :19999 启动失败: Address already in use");
  EXPECT_FALSE(gateway.running());

  for (int bad : {-1, 65536}) {
    auto e = gateway.start(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "兼容 SOCKS :19999 启动失败: bad port " + std::to_string(bad));
  }
}

// A network namespace of the test's own in which every IPv4 name server of
// /etc/resolv.conf sits on lo and never answers: each DNS lookup waits for
// the resolver's time-outs, and no query leaves. Made while the process has
// one thread, so that every thread and child made after it is inside too.
class SilentNameServers {
 public:
  // Empty when in place; otherwise why it cannot be.
  std::string make() {
    if (geteuid() != 0) return "needs root for a network namespace";
    std::vector<std::string> servers = ipv4NameServers();
    if (servers.empty()) return "resolv.conf names no IPv4 name server";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!loopbackUp()) return "lo does not come up";
    for (const auto& server : servers) {
      in_addr a{};
      inet_pton(AF_INET, server.c_str(), &a);
      if ((ntohl(a.s_addr) >> 24) != 127) {
        auto r = runProcess("/usr/bin/ip", {"addr", "add", server + "/32", "dev", "lo"});
        if (!r.success()) return "ip addr add " + server + ": " + r.failureText() + " " + r.out;
      }
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr = a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "bind " + server + ":53";
        if (type == SOCK_STREAM && ::listen(fd.get(), 1024) != 0) return "listen " + server + ":53";
        sockets_.push_back(std::move(fd));
      }
    }
    return {};
  }

 private:
  static std::vector<std::string> ipv4NameServers() {
    std::vector<std::string> out;
    std::ifstream in("/etc/resolv.conf");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, address;
      in_addr a{};
      if (words >> key >> address && key == "nameserver" && inet_pton(AF_INET, address.c_str(), &a) == 1)
        out.push_back(address);
    }
    return out;
  }
  static bool loopbackUp() {
    UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) == 0;
  }

  std::vector<UniqueFd> sockets_;  // bound, never read
};

// Every test here starts with its namespace, before it makes any thread.
class SlowNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = servers_.make(); !why.empty()) GTEST_SKIP() << why;
  }

 private:
  SilentNameServers servers_;
};

template <typename Ready>
bool waitFor(Ready ready, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !ready();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A name whose name server never answers gets reply 5 at the dial's limit
// and leaves no lookup behind; a name of the hosts file is dialled beside it.
TEST_F(SlowNames, ASlowNameGetsFiveAtTheLimitWhileAnotherIsDialled) {
  OriginServer origin("origin");
  LocalSocksGateway gateway({}, {.dialLimit = 500ms});
  ASSERT_TRUE(gateway.start(0).ok());
  UniqueFd slow = connectLoopback(gateway.listenPort());
  const auto started = std::chrono::steady_clock::now();
  sendAll(slow.get(), bytes({5, 1, 0}) + connectTo("x.slow.test", 80));
  ASSERT_EQ(readFor(slow.get(), 2s, 2), bytes({5, 0}));
  EXPECT_TRUE(waitFor([&] { return gateway.pendingLookups() == 1; }, 400ms));

  UniqueFd near = socksTunnel(gateway.listenPort(), connectTo("localhost", origin.port()));
  ASSERT_TRUE(near.valid());
  sendAll(near.get(), "GET /near HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(near.get(), 2s).find("origin GET /near"), std::string::npos);

  bool closed = false;
  EXPECT_EQ(readFor(slow.get(), 3s, SIZE_MAX, &closed), replyBytes(5));
  EXPECT_TRUE(closed);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_GE(took.count(), 450);
  EXPECT_LE(took.count(), 1500);
  EXPECT_TRUE(waitFor([&] { return gateway.pendingLookups() == 0; }, 500ms));
}

// A connection whose place is taken while it looks a name up ends at once,
// and its lookup with it, instead of holding the lookup until its limit.
TEST_F(SlowNames, AConnectionGivenUpWhileItLooksUpANameEndsAtOnce) {
  OriginServer origin("origin");
  LocalSocksGateway gateway({}, {.dialLimit = 30s}, {.maxConnections = 1, .shedAfter = 200ms});
  ASSERT_TRUE(gateway.start(0).ok());
  UniqueFd looking = connectLoopback(gateway.listenPort());
  sendAll(looking.get(), bytes({5, 1, 0}) + connectTo("x.slow.test", 80));
  ASSERT_EQ(readFor(looking.get(), 2s, 2), bytes({5, 0}));
  ASSERT_TRUE(waitFor([&] { return gateway.pendingLookups() == 1; }, 1s));

  UniqueFd newcomer = socksTunnel(gateway.listenPort(), connectTo("localhost", origin.port()));
  ASSERT_TRUE(newcomer.valid());
  bool closed = false;
  readFor(looking.get(), 2s, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(waitFor([&] { return gateway.connections() == 1 && gateway.pendingLookups() == 0; }, 2s))
      << gateway.connections() << " connections, " << gateway.pendingLookups() << " lookups";
}

// Another account floods the gateway with CONNECTs to a name whose name
// server never answers: most connections are closed and opened again every
// 300 ms, more than the gateway's cap of them waiting on their lookups; a few
// are held. CONNECTs by name beside them ("localhost", from the hosts file)
// are still served at once every time; the lookups under way stay within the
// connections the gateway serves, and none outlives its connection.
TEST_F(SlowNames, ANameIsServedAtOnceWhileNobodyFloodsSlowNames) {
  const std::string slow = bytes({5, 1, 0}) + connectTo("x.slow.test", 80);
  // Before any thread.
  std::optional<NobodyFlood> churn(NobodyFlood::Options{.connections = 48, .sent = slow, .renew = 300ms});
  std::optional<NobodyFlood> held(
      NobodyFlood::Options{.connections = 8, .sent = slow, .renew = std::chrono::hours(1), .reopenAtOnce = true});
  OriginServer origin("origin");
  constexpr auto kDialLimit = 2000ms;
  constexpr ConnectionCap::Limits kCap{.maxConnections = 160, .shedAfter = 200ms};
  LocalSocksGateway gateway({}, {.dialLimit = kDialLimit}, kCap);
  ASSERT_TRUE(gateway.start(0).ok());
  ASSERT_TRUE(held->start(gateway.listenPort()));
  ASSERT_TRUE(churn->start(gateway.listenPort()));

  size_t tries = 0, served = 0, mostPending = 0, mostConnections = 0;
  std::chrono::milliseconds slowest{0};
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++tries) {
    auto started = std::chrono::steady_clock::now();
    UniqueFd fd = socksTunnel(gateway.listenPort(), connectTo("localhost", origin.port()));
    if (fd.valid()) {
      sendAll(fd.get(), "GET /real HTTP/1.1\r\n\r\n");
      if (readFor(fd.get(), 3s).find("origin GET /real") != std::string::npos) ++served;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    slowest = std::max(slowest, took);
    mostConnections = std::max(mostConnections, gateway.connections());
    mostPending = std::max(mostPending, gateway.pendingLookups());
  }
  std::cout << "served " << served << "/" << tries << ", slowest " << slowest.count() << " ms, lookups under way "
            << mostPending << " of " << mostConnections << " connections\n";
  EXPECT_EQ(served, tries);
  EXPECT_LE(slowest.count(), 1500);
  EXPECT_GE(mostPending, 8u) << "the flood's lookups were not under way";
  EXPECT_LE(mostPending, kCap.maxConnections + kGivingUpAtOnce);  // given up ones may not have gone yet
  held.reset();  // first: its child holds a copy of the churn's control pipe
  churn.reset();
  EXPECT_TRUE(waitFor([&] { return gateway.pendingLookups() == 0; }, kDialLimit + 1s))
      << gateway.pendingLookups() << " lookups outlived their connections";
}

}  // namespace
}  // namespace ostrel::app
