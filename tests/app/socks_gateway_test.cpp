#include "app/proxy/socks_gateway.h"

#include <gtest/gtest.h>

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
      {"own port on 127.0.0.1 gets 2", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(self), 2},
      {"own port as LOCALHOST gets 2", bytes({5, 1, 0, 3, 9}) + "LOCALHOST" + portBytes(self), 2},
      {"own port as 0.0.0.0 name gets 2", bytes({5, 1, 0, 3, 7}) + "0.0.0.0" + portBytes(self), 2},
      {"port 0 gets 1", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(0), 1},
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

}  // namespace
}  // namespace ostrel::app
