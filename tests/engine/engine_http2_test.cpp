// CONNECT-IP over HTTP/2 against the local test edge over real TCP and TLS:
// handshakes with the pinned key, the service's failure answers, packets as
// capsules both ways, a malformed capsule, a reset stream, the environment
// proxy, bounded dials, an edge that falls silent, and answers whose header
// list is too large (from a bare HTTP/2 server).
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/connectip/connect_response.h"
#include "engine/connectip/packet.h"
#include "engine/http2/connect_tunnel_http2.h"
#include "engine/http2/env_proxy.h"
#include "engine/http2/http2_ip_connection.h"
#include "engine/tls/identity.h"
#include "tests/daemon/route_netns.h"
#include "tests/engine/read_within.h"
#include "tests/peers/edge/edge.h"

namespace ostrel::engine::http2 {
namespace {

using connectip::IpConnection;
using edge::Edge;
using edge::EdgeOptions;
using edge::Fault;

// The URI's host becomes the request's :authority (edge.test) and, with the default port, the
// CONNECT target through a proxy (edge.test:443).
constexpr const char* kUri = "https://edge.test";

// IPv4/UDP from the device address to 192.0.2.1 with a body of n bytes.
Bytes udpPacket(size_t n, uint8_t mark) {
  // Every byte starts as mark, so the UDP header and body of packet i differ from their neighbours
  // and echoes can be matched; the IP header is then overwritten. n = 10 gives a total length of
  // 38.
  Bytes p(28 + n, mark);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t((28 + n) >> 8);
  p[3] = uint8_t(28 + n);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  Bytes addrs = {172, 16, 0, 2, 192, 0, 2, 1};
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  // The checksum covers the header after bytes 10 and 11 were zeroed above; the UDP header bytes
  // at 20 to 27 stay as mark bytes.
  uint16_t sum = connectip::internetChecksum(std::span(p).first(20));
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  return p;
}

// Each test gets a fresh device key and endpoint key; the client's TLS config presents a
// certificate for the device key and pins the endpoint's public key, which every edge started here
// uses. The environment is empty, so no proxy variable of the host affects a dial unless a test
// sets one.
class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = *EcPrivateKey::generate();
    endpointKey_ = *EcPrivateKey::generate();
    auto certs = GenerateCert(device_, *device_.publicKey());
    tls_ = *PrepareTlsConfig(*certs, device_, "", *endpointKey_.publicKey());
    options_.environment = Environment{};
    options_.dialTimeout = std::chrono::seconds(5);
  }

  // Starts an edge with the fixture's endpoint key and the chosen fault, so the client's pin
  // matches unless the fault changes the key.
  std::unique_ptr<Edge> startEdge(Fault fault = Fault::None) {
    EdgeOptions o;
    o.key = endpointKey_;
    o.fault = fault;
    auto e = Edge::start(o);
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  EndpointAddr endpointOf(const Edge& e) const {
    return EndpointAddr{EndpointAddr::Network::Tcp, *IpAddress::parse("127.0.0.1"), e.port()};
  }
  Result<Http2Tunnel> connect(const Edge& e) { return connectTunnelHTTP2({}, tls_, kUri, endpointOf(e), options_); }

  // Copies the packet one byte into a larger buffer and passes offset 1 and the packet's length,
  // the buffer layout writePacket expects.
  static Result<std::span<const uint8_t>> send(IpConnection& c, const Bytes& packet) {
    Bytes buf(1 + packet.size());
    std::copy(packet.begin(), packet.end(), buf.begin() + 1);
    return c.writePacket(buf, 1, packet.size());
  }

  EcPrivateKey device_, endpointKey_;
  TlsConfig tls_;
  Http2TunnelOptions options_;
};

TEST_F(Http2Test, RightKeyConnectsWithTheExpectedRequest) {
  auto e = startEdge();
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->response.statusCode, 200);
  EXPECT_EQ(t->response.status(), "200 OK");
  EXPECT_EQ(t->response.header("capsule-protocol"), "?1");

  auto stats = e->stats();
  EXPECT_EQ(stats.lastRequestError, "");
  EXPECT_EQ(edge::headerValue(stats.lastRequest, ":authority"), "edge.test");
  EXPECT_EQ(edge::headerValue(stats.lastRequest, ":path"), "/");
  // The edge saw the client's certificate key in its SPKI form, the same key the fixture
  // generated.
  EXPECT_EQ(stats.lastClientKey, *device_.publicKey()->spki());

  // The edge's ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT arrive with the first packet.
  auto* h2 = dynamic_cast<Http2IpConnection*>(t->connection.get());
  // The HTTP/2 dial must produce an Http2IpConnection, since assignment() is only available there.
  ASSERT_NE(h2, nullptr);
  ASSERT_TRUE(send(*h2, udpPacket(10, 1)));
  ASSERT_TRUE(h2->readPacket());
  // Equality with a default EdgeOptions' assign and routes shows the client parsed the edge's
  // default capsules unchanged.
  EXPECT_EQ(h2->assignment().addresses(), EdgeOptions{}.assign);
  EXPECT_EQ(h2->assignment().routes(), EdgeOptions{}.routes);
}

TEST_F(Http2Test, HandshakeAndAnswerOutcomes) {
  const std::string dial = "failed to dial connect-ip over HTTP/2: ";
  struct Case {
    const char* name;
    Fault fault;
    int status;         // 0: the dial fails
    std::string error;  // the failure's text, or a part of it
    int alert = -1;     // the TLS alert the edge hears from us
  } cases[] = {
      {"another key", Fault::OtherKey, 0,
       dial + "x509: no valid chains built: remote endpoint has a different public key than what we trust in "
              "config.json",
       GNUTLS_A_BAD_CERTIFICATE},
      {"no application protocol", Fault::NoAlpn, 0, dial + "http2: unexpected ALPN protocol \"\"; want \"h2\"",
       GNUTLS_A_NO_APPLICATION_PROTOCOL},
      {"expired certificate on the right key", Fault::ExpiredCert, 200, ""},
      {"access denied", Fault::AccessDenied, 0, connectip::kLoginFailedMessage},
      {"403", Fault::Forbidden, 0, dial + "connect-ip: server responded with 403"},
      {"204", Fault::NoContent, 204, ""},
  };
  for (const auto& c : cases) {
    auto e = startEdge(c.fault);
    auto t = connect(*e);
    // Status 0 marks a case whose dial must fail with exactly this message.
    if (c.status == 0) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), c.error) << c.name;
      if (c.alert >= 0) {
        // The edge records the alert on its own thread, so the test polls for up to about one
        // second (200 × 5 ms) before comparing.
        for (int i = 0; i < 200 && e->stats().lastTlsAlert < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(e->stats().lastTlsAlert, c.alert) << c.name;
        // A failed handshake means no HTTP/2 request reached the edge.
        EXPECT_TRUE(e->stats().lastRequest.empty()) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->response.statusCode, c.status) << c.name;
    // 204 counts as a successful dial, but the edge ends the stream, so the first read reports a
    // closed error; an expired certificate on the pinned key still gives 200.
    if (c.status == 204) {
      EXPECT_EQ(t->response.status(), "204 No Content");
      auto r = t->connection->readPacket();  // the edge ended the stream
      ASSERT_FALSE(r);
      EXPECT_TRUE(connectip::isClosedError(r.error()));
    }
  }
}

// Each of these is refused before any connection is made: a UDP endpoint, no endpoint, or a URI
// whose host has a space; the edge counting zero connections after stop confirms it.
TEST_F(Http2Test, UdpEndpointFailsWithoutTraffic) {
  auto e = startEdge();
  auto udp = endpointOf(*e);
  udp.network = EndpointAddr::Network::Udp;
  EXPECT_EQ(connectTunnelHTTP2({}, tls_, kUri, udp, options_).error().message(), "missing HTTP/2 TCP endpoint");
  EXPECT_EQ(connectTunnelHTTP2({}, tls_, kUri, std::nullopt, options_).error().message(),
            "missing HTTP/2 TCP endpoint");
  EXPECT_EQ(connectTunnelHTTP2({}, tls_, "https://bad host", endpointOf(*e), options_).error().message(),
            "failed to create HTTP/2 client: failed to parse connect URI: parse \"https://bad host\": invalid "
            "character in host");
  e->stop();
  EXPECT_EQ(e->stats().connections, 0);
}

// A writer thread sends 3000 packets with bodies cycling through 1 to 1252 bytes while the main
// thread reads; the echoes come back in order, so read i is compared with a rebuilt udpPacket(1 +
// i % 1252, i).
TEST_F(Http2Test, PacketsRoundTripAsCapsulesUnderLoad) {
  auto e = startEdge();
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  IpConnection& c = *t->connection;

  constexpr int kPackets = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      auto r = send(c, udpPacket(1 + i % 1252, uint8_t(i)));
      ASSERT_TRUE(r) << r.error().message();
      // The empty span means the write produced nothing to hand back locally.
      EXPECT_TRUE(r->empty());  // no ICMP over HTTP/2
    }
  });
  for (int i = 0; i < kPackets; ++i) {
    auto p = c.readPacket();
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    Bytes want = udpPacket(1 + i % 1252, uint8_t(i));
    ASSERT_EQ(p->size(), want.size()) << i;
    // The echo comes back with source and destination swapped.
    EXPECT_TRUE(std::equal(p->begin() + 12, p->begin() + 16, want.begin() + 16));
    // From offset 20 on, the UDP header and body (all mark bytes) must come back unchanged.
    EXPECT_TRUE(std::equal(p->begin() + 20, p->end(), want.begin() + 20)) << i;
  }
  writer.join();
  EXPECT_EQ(e->stats().packetsIn, uint64_t(kPackets));

  // A buffer without an IP packet is refused and the connection goes on.
  Bytes junk(30, 0x50);
  auto bad = c.writePacket(junk, 1, 29);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), connectip::kBadPacket);
  ASSERT_TRUE(send(c, udpPacket(5, 9)));
  ASSERT_TRUE(c.readPacket());
}

TEST_F(Http2Test, MalformedCapsuleOrEmptyAddressRequestResetsTheStreamWithProtocolError) {
  struct Case {
    Fault fault;
    const char* error;
  } cases[] = {{Fault::MalformedCapsule, "invalid capsule: ADDRESS_ASSIGN: invalid IP version 5"},
               {Fault::EmptyAddressRequest, "invalid capsule: ADDRESS_REQUEST: no address requested"}};
  for (const auto& c : cases) {
    auto e = startEdge(c.fault);
    auto t = connect(*e);
    ASSERT_TRUE(t) << t.error().message();
    auto r = testing::readWithin(*t->connection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The capsule error is one that ends the connection, so the later write fails as closed.
    EXPECT_TRUE(t->connection->readErrorEndsConnection(r.error()));
    auto w = send(*t->connection, udpPacket(4, 1));
    ASSERT_FALSE(w);
    EXPECT_TRUE(connectip::isClosedError(w.error()));
    // The edge notes the client's RST_STREAM asynchronously, so the test polls up to about one
    // second for it.
    for (int i = 0; i < 200 && !e->stats().lastStreamReset; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(e->stats().lastStreamReset, NGHTTP2_PROTOCOL_ERROR) << c.error;
  }
}

// With the capsule protocol the answer must not frame its body: each of these fields, even with
// value 0, fails the dial as malformed, and the client resets the stream with PROTOCOL_ERROR.
TEST_F(Http2Test, AnAnswerThatFramesItsBodyIsMalformed) {
  for (const char* field : {"content-length", "content-type", "transfer-encoding"}) {
    EdgeOptions o;
    o.key = endpointKey_;
    o.fault = Fault::FramedAnswer;
    o.answerHeader = {field, "0"};
    auto e = Edge::start(o);
    ASSERT_TRUE(e) << e.error().message();
    auto t = connect(**e);
    ASSERT_FALSE(t) << field;
    EXPECT_EQ(t.error().message(), std::string("failed to dial connect-ip over HTTP/2: connect-ip: malformed response: ") +
                                       field + " header field with the capsule protocol");
    for (int i = 0; i < 200 && !(*e)->stats().lastStreamReset; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ((*e)->stats().lastStreamReset, NGHTTP2_PROTOCOL_ERROR) << field;
  }
}

// The edge resets the stream after the first packet; the read reports the reset's code name and
// counts as a closed error.
TEST_F(Http2Test, ResetInMidStreamIsAReadError) {
  auto e = startEdge(Fault::ResetMidStream);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(send(*t->connection, udpPacket(4, 1)));
  auto r = t->connection->readPacket();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream reset by peer (INTERNAL_ERROR)");
  EXPECT_TRUE(connectip::isClosedError(r.error()));
}

// close from another thread must wake the blocked readPacket with "connection closed", and a
// second close must have no further effect.
TEST_F(Http2Test, CloseWakesABlockedReaderAndIsIdempotent) {
  auto e = startEdge();
  auto t = connect(*e);
  ASSERT_TRUE(t);
  std::thread reader([&] {
    auto r = t->connection->readPacket();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connection closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t->connection->close();
  t->connection->close();
  reader.join();
}

// A TCP listener that accepts and never says a word.
struct SilentServer {
  UniqueFd fd;
  uint16_t port = 0;
  SilentServer() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd.get(), 8);
    socklen_t len = sizeof sin;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
};

// The first dial runs into its 200 ms limit during the TLS handshake; the second, with a 30 s
// limit, is cut short by the stop token after about 50 ms. Both must return within 2 s.
TEST_F(Http2Test, DialsAreBoundedByTimeoutAndCancellation) {
  SilentServer silent;
  EndpointAddr ep{EndpointAddr::Network::Tcp, *IpAddress::parse("127.0.0.1"), silent.port};
  options_.dialTimeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto r = connectTunnelHTTP2({}, tls_, kUri, ep, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to dial connect-ip over HTTP/2: tls handshake: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  options_.dialTimeout = std::chrono::seconds(30);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  started = std::chrono::steady_clock::now();
  r = connectTunnelHTTP2(stop.get_token(), tls_, kUri, ep, options_);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to dial connect-ip over HTTP/2: tls handshake: operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A small HTTP CONNECT proxy of our own: every tunnel goes to target.
class TestProxy {
 public:
  explicit TestProxy(uint16_t target) : target_(target) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(listener_.get(), 8);
    socklen_t len = sizeof sin;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }
  // Writing 1 makes the eventfd readable, which wakes the poll in serve or relay and ends the
  // thread before join.
  ~TestProxy() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Stops relaying: the path goes silent both ways.
  void pause() { paused_ = true; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits up to 5 s; true only when fd is readable and stop was not signalled, so a timeout also
  // ends serve's loop or the head read.
  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    ::poll(fds, 2, 5000);
    return fds[0].revents && !fds[1].revents;
  }
  // Serves one client at a time: reads the request head up to the blank line, records its first
  // line, connects to target on loopback, answers 200 and relays until either side ends, then
  // accepts the next client.
  void serve() {
    while (readable(listener_.get())) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string head;
      char c;
      // Reading one byte at a time leaves everything after the head, such as the client's TLS
      // bytes, in the socket for relay to forward.
      while (head.find("\r\n\r\n") == std::string::npos && readable(client.get()) && ::read(client.get(), &c, 1) == 1)
        head.push_back(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(target_);
      // If the target refuses, the client is dropped without an answer.
      if (::connect(up.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) continue;
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      [[maybe_unused]] auto n = ::write(client.get(), ok.data(), ok.size());
      relay(client.get(), up.get());
    }
  }
  void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // While paused, poll wakes every 50 ms so stop still ends the loop, but nothing is read or
      // forwarded, so the path falls silent without closing either socket.
      if (::poll(fds, 3, paused_ ? 50 : 5000) < 0 || fds[2].revents) return;
      if (paused_) continue;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream or an error on either side ends the tunnel, as does a short write.
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, size_t(n)) != n) return;
      }
    }
  }

  uint16_t target_, port_ = 0;
  std::atomic<bool> paused_{false};
  UniqueFd listener_, stop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(Http2Test, EnvironmentProxyCarriesTheTunnelUnlessNoProxyNamesTheHost) {
  auto e = startEdge();
  TestProxy proxy(e->port());
  // The endpoint address is never used through the proxy: point it nowhere.
  EndpointAddr unused{EndpointAddr::Network::Tcp, *IpAddress::parse("127.0.0.1"), 9};
  options_.environment = Environment{"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy.port())};
  auto t = connectTunnelHTTP2({}, tls_, kUri, unused, options_);
  ASSERT_TRUE(t) << t.error().message();
  // The proxy saw one CONNECT for the URI's host with the default port 443, although the endpoint
  // names port 9.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT edge.test:443 HTTP/1.1"});
  ASSERT_TRUE(send(*t->connection, udpPacket(8, 3)));
  ASSERT_TRUE(t->connection->readPacket());

  // With NO_PROXY naming edge.test the dial goes straight to the endpoint, and the proxy's count
  // stays at one.
  options_.environment->push_back("NO_PROXY=example.com,edge.test");
  auto direct = connectTunnelHTTP2({}, tls_, kUri, endpointOf(*e), options_);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(Http2Test, IdleConnectionIsProbedAndGivenUpWithoutAnswers) {
  auto e = startEdge();
  TestProxy proxy(e->port());
  // A proxy value without a scheme is accepted here as host and port.
  options_.environment = Environment{"HTTPS_PROXY=127.0.0.1:" + std::to_string(proxy.port())};
  options_.connection.pingInterval = std::chrono::milliseconds(30);
  options_.connection.pingTimeout = std::chrono::milliseconds(200);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  // The edge answers PINGs: the connection stays up across several intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto w = send(*t->connection, udpPacket(4, 1));
  ASSERT_TRUE(w) << w.error().message();
  auto r = t->connection->readPacket();
  ASSERT_TRUE(r) << r.error().message();
  // A path that goes silent is noticed within interval plus timeout.
  proxy.pause();
  auto started = std::chrono::steady_clock::now();
  r = t->connection->readPacket();
  ASSERT_FALSE(r);
  // The message names the configured PING timeout of 200ms.
  EXPECT_EQ(r.error().message(), "http2: no answer to PING within 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Drops every packet to or from port in this namespace; "" or why not.
std::string silencePort(uint16_t port) {
  std::string p = std::to_string(port);
  RunResult r = runProcess("/usr/sbin/nft", {"add table inet silence ; "
                                             "add chain inet silence out { type filter hook output priority 0 ; } ; "
                                             "add rule inet silence out tcp dport " + p + " drop ; "
                                             "add rule inet silence out tcp sport " + p + " drop"});
  // An empty string means the rules were added.
  return r.success() ? "" : "nft: " + r.failureText() + ": " + r.out;
}

// Every packet dropped, nothing reset: with traffic the unacknowledged data
// ends the connection, idle the PING does, both long before pingTimeout.
TEST_F(Http2Test, AnEdgeThatFallsSilentIsNoticedBusyOrIdle) {
  using std::chrono::milliseconds;
  // A 1 s userTimeout ends a connection whose sent data stays unacknowledged that long; idle, the
  // PING sent within 300 ms is such data. Both cases therefore fail with the same message, idle
  // allowing one ping interval more, plus a 1.5 s margin.
  options_.connection.pingInterval = milliseconds(300);
  options_.connection.userTimeout = milliseconds(1000);
  const milliseconds margin(1500);
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    // Runs inside a private network namespace so the nft rules and the edge stay apart from the
    // host; the result is "" or the reason it failed.
    std::string failure = ostrel::testing::inPrivateNetns([&] {
      auto e = startEdge();
      auto t = connect(*e);
      ASSERT_TRUE(t) << t.error().message();
      IpConnection& c = *t->connection;
      ASSERT_TRUE(send(c, udpPacket(4, 1)));
      // One round trip before the silencing shows the path worked.
      ASSERT_TRUE(ostrel::testing::readWithin(c));
      ASSERT_EQ(silencePort(e->port()), "");
      auto started = std::chrono::steady_clock::now();
      std::jthread writer;
      if (busy)
        writer = std::jthread([&](std::stop_token stop) {
          while (!stop.stop_requested() && send(c, udpPacket(1200, 2))) std::this_thread::sleep_for(milliseconds(5));
        });
      // r starts as a success so the loop reads until the first error, each read bounded at 20 s.
      Result<std::span<const uint8_t>> r = std::span<const uint8_t>();
      while (r) r = ostrel::testing::readWithin(c, std::chrono::seconds(20));
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(r.error().message(), "http2: edge unresponsive, sent data unacknowledged for 1s");
      EXPECT_LT(took, (busy ? milliseconds(0) : options_.connection.pingInterval) +
                          options_.connection.userTimeout + margin);
    });
    ASSERT_EQ(failure, "");
  }
}

// A bare HTTP/2 server on loopback, over plain TCP: once the request is in,
// it sends its SETTINGS and the frames it was given, then reads what the
// client sends until the client closes.
class RawHttp2Server {
 public:
  struct Frame {
    uint8_t type, flags;
    uint32_t stream;
    std::string payload;
  };
  // The thread starts serving at construction; listener_ is declared before thread_, so the socket
  // already exists when serve runs.
  explicit RawHttp2Server(std::vector<Frame> answer) {
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~RawHttp2Server() {
    // The thread ends when the client closes, a poll waits 5 s without input, or a read fails.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  // Every frame the client sent, once it has closed the connection.
  std::vector<Frame> clientFrames() {
    thread_.join();
    return frames_;
  }

 private:
  void serve(const std::vector<Frame>& answer) {
    pollfd lp{listener_.fd.get(), POLLIN, 0};
    // Serves only the first connection, waiting up to 5 s for it.
    if (::poll(&lp, 1, 5000) != 1) return;
    UniqueFd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval limit{5, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string in;
    bool answered = false;
    for (;;) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      char buf[16384];
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      parse(in);
      // Type 1 is HEADERS, the request. The answer goes once: an empty SETTINGS frame (type 4,
      // stream 0) followed by the given frames.
      bool requestIn = std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.type == 1; });
      if (requestIn && !answered) {
        answered = true;
        std::string out = wire({4, 0, 0, ""});
        for (const auto& f : answer) out += wire(f);
        [[maybe_unused]] auto sent = ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
  // Writes the 9-byte frame header big-endian: 24-bit length, type, flags, 32-bit stream id, then
  // the payload; an empty SETTINGS frame becomes 00 00 00 04 00 00 00 00 00.
  static std::string wire(const Frame& f) {
    size_t n = f.payload.size();
    std::string h{char(n >> 16), char(n >> 8), char(n), char(f.type), char(f.flags), char(f.stream >> 24),
                  char(f.stream >> 16), char(f.stream >> 8), char(f.stream)};
    return h + f.payload;
  }
  // Takes the complete frames off the front of in, after the preface.
  void parse(std::string& in) {
    // The client's 24-byte connection preface is dropped once, unparsed; a short buffer waits for
    // more input.
    if (!prefaceSeen_) {
      if (in.size() < 24) return;
      in.erase(0, 24);
      prefaceSeen_ = true;
    }
    while (in.size() >= 9) {
      auto byte = [&](size_t i) { return uint32_t(uint8_t(in[i])); };
      size_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
      if (in.size() < 9 + n) return;
      // The reserved top bit of the stream id is masked off; incomplete frames stay in the buffer
      // for the next read.
      frames_.push_back({uint8_t(in[3]), uint8_t(in[4]), (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8),
                         in.substr(9, n)});
      in.erase(0, 9 + n);
    }
  }

  SilentServer listener_;
  bool prefaceSeen_ = false;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// HPACK without Huffman coding: an integer of a 7-bit prefix, a literal field
// with a new name (added to the dynamic table or not).
std::string hpackLength(size_t n) {
  if (n < 127) return std::string(1, char(n));
  std::string out(1, char(127));
  for (n -= 127; n >= 128; n >>= 7) out.push_back(char(0x80 | (n & 0x7f)));
  out.push_back(char(n));
  return out;
}
// 0x40 is a literal with incremental indexing, which adds the field to the dynamic table; 0x00 a
// literal without indexing; both carry a new name as a literal.
std::string hpackLiteral(const std::string& name, const std::string& value, bool indexed = false) {
  return std::string(1, indexed ? '\x40' : '\x00') + hpackLength(name.size()) + name + hpackLength(value.size()) + value;
}
constexpr char kHpackStatus200 = '\x88';  // static table entry 8
constexpr char kHpackNewest = '\xbe';     // index 62: the newest dynamic table entry

// One header block for stream 1 as HEADERS and CONTINUATION frames.
std::vector<RawHttp2Server::Frame> headerBlock(const std::string& block) {
  std::vector<RawHttp2Server::Frame> frames;
  for (size_t at = 0; at < block.size(); at += 16384) {
    bool last = at + 16384 >= block.size();
    frames.push_back({uint8_t(at == 0 ? 1 : 9), uint8_t(last ? 0x4 : 0), 1, block.substr(at, 16384)});
  }
  return frames;
}

// Fields "x-00", "x-01", ... whose header list, with a :status 200 in front,
// adds up to exactly total bytes (name + value + 32 each).
std::vector<HeaderField> fieldsAddingUpTo(size_t total) {
  std::vector<HeaderField> fields;
  for (size_t used = 7 + 3 + 32; used < total;) {
    size_t value = std::min<size_t>(4000, total - used - 36);
    std::string n = std::to_string(fields.size());
    fields.push_back({"x-" + std::string(2 - std::min<size_t>(2, n.size()), '0') + n, std::string(value, 'v')});
    used += 36 + value;
  }
  return fields;
}
std::string literals(const std::vector<HeaderField>& fields) {
  std::string block;
  for (const auto& f : fields) block += hpackLiteral(f.name, f.value);
  return block;
}

// An edge's answer is decoded within a bound of its header list, not of the
// compressed bytes: HPACK lets one byte stand for a 4 KB field.
TEST(Http2AnswerHeaders, AListLargerThanTheBoundFailsTheDial) {
  const size_t limit = Http2IpConnection::kMaxHeaderListBytes;
  const std::string refused = "http2: response header list larger than 65536 bytes";
  // :status 200, then a 4000-byte literal added to the dynamic table, then padding to 32768 bytes
  // with one-byte references to that newest entry; each reference decodes to the 4 KB field again,
  // so the list far exceeds 65536 bytes while the block is only 32 KB.
  std::string amplified = std::string(1, kHpackStatus200) + hpackLiteral("x", std::string(4000, 'v'), true);
  amplified.resize(2 * 16384, kHpackNewest);
  // Each block alone stays a little over half the bound; sent as two header blocks for stream 1,
  // the lists only exceed it together, so the refusal shows the count spans both blocks.
  auto noStatus = headerBlock(literals(fieldsAddingUpTo(limit / 2 + 100)));
  auto twice = noStatus;
  twice.insert(twice.end(), noStatus.begin(), noStatus.end());
  struct Case {
    const char* name;
    std::vector<RawHttp2Server::Frame> answer;
    std::string error;  // "": the dial succeeds with every field
    std::vector<HeaderField> fields = {};
  } cases[] = {
      {"a 4 KB field, then 1-byte references to it", headerBlock(amplified), refused},
      {"exactly the bound", headerBlock(kHpackStatus200 + literals(fieldsAddingUpTo(limit))), "",
       fieldsAddingUpTo(limit)},
      {"a byte more", headerBlock(kHpackStatus200 + literals(fieldsAddingUpTo(limit + 1))), refused},
      {"blocks without a status add up", twice, refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2Server server(c.answer);
    // Dials plain TCP with a 5 s deadline and opens the HTTP/2 request directly on it, so the raw
    // server needs no TLS.
    DialContext ctx({}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto tcp = dialTcp("127.0.0.1", server.port(), ctx);
    ASSERT_TRUE(tcp) << tcp.error().message();
    std::vector<HeaderField> request = {{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {":scheme", "https"},
                                        {":authority", "edge.test"}, {":path", "/"}};
    auto opened = Http2IpConnection::open(std::move(*tcp), request, ctx);
    // A successful connection is closed at once, which lets the server's read loop end so
    // clientFrames can return.
    if (opened) opened->connection->close();
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->response.statusCode, 200);
      ASSERT_EQ(opened->response.headers.size(), c.fields.size());
      for (size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(opened->response.headers[i].first, c.fields[i].name);
        EXPECT_EQ(opened->response.headers[i].second, c.fields[i].value);
      }
    } else if (opened) {
      ADD_FAILURE() << "the dial succeeded with " << opened->response.headers.size() << " fields";
    } else {
      EXPECT_EQ(opened.error().message(), c.error);
    }

    auto frames = server.clientFrames();
    // The bound is announced in the client's SETTINGS.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, 4);
    // A SETTINGS entry: identifier 0x6, the header list size limit, followed by the bound as a
    // 32-bit big-endian value.
    std::string entry{'\x00', '\x06', char(limit >> 24), char(limit >> 16), char(limit >> 8), char(limit)};
    EXPECT_NE(frames[0].payload.find(entry), std::string::npos);
    // Type 3 is RST_STREAM; its 4-byte payload is the error code, 1 for PROTOCOL_ERROR.
    auto reset = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.type == 3; });
    if (!c.error.empty() && reset != frames.end()) {
      EXPECT_EQ(reset->stream, 1u);
      EXPECT_EQ(reset->payload, std::string("\x00\x00\x00\x01", 4));  // PROTOCOL_ERROR
    } else if (!c.error.empty()) {
      ADD_FAILURE() << "no RST_STREAM";
    }
  }
}

TEST(EnvProxy, NoProxyRulesAndSettings) {
  struct Case {
    const char* uri;
    Environment env;
    const char* want;  // proxy host field, "" for none
  } cases[] = {
      {"https://edge.test", {"HTTPS_PROXY=proxy:3128"}, "proxy:3128"},
      {"https://edge.test", {"https_proxy=https://p.example"}, "p.example"},
      {"https://edge.test", {"HTTP_PROXY=proxy:3128"}, ""},
      {"https://edge.test", {"HTTPS_PROXY=proxy:3128", "NO_PROXY=*"}, ""},
      {"https://a.edge.test", {"HTTPS_PROXY=proxy:3128", "no_proxy=.edge.test"}, ""},
      {"https://edge.test", {"HTTPS_PROXY=proxy:3128", "NO_PROXY=edge.test:8443"}, "proxy:3128"},
      {"https://edge.test:8443", {"HTTPS_PROXY=proxy:3128", "NO_PROXY=edge.test:8443"}, ""},
      {"https://192.0.2.7", {"HTTPS_PROXY=proxy:3128", "NO_PROXY=192.0.2.0/24"}, ""},
      {"https://notedge.test", {"HTTPS_PROXY=proxy:3128", "NO_PROXY=edge.test"}, "proxy:3128"},
      {"https://localhost", {"HTTPS_PROXY=proxy:3128"}, ""},
      {"https://127.0.0.1", {"HTTPS_PROXY=proxy:3128"}, ""},
      {"https://edge.test", {"HTTPS_PROXY=http://[::1"}, ""},
  };
  for (const auto& c : cases) {
    auto proxy = httpsProxyFor(*parseUrl(c.uri), c.env);
    EXPECT_EQ(proxy ? proxy->host : "", c.want) << c.uri << " " << c.env[0];
  }
}

// Appends the default port when the URL has none, keeps IPv6 hosts bracketed, drops user
// information, keeps an empty host as ":8080", and returns "" for a null URL.
TEST(Authority, WithDefaultPort) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"https://cloudflareaccess.com", "cloudflareaccess.com:443"},
               {"https://edge.test:8443/x", "edge.test:8443"},
               {"https://[2001:db8::1]", "[2001:db8::1]:443"},
               {"https://[2001:db8::1]:80", "[2001:db8::1]:80"},
               {"https://user:pw@host", "host:443"},
               {"https://:8080", ":8080"}};
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(authorityWithDefaultPort(&*u, "443"), c.want) << c.url;
  }
  EXPECT_EQ(authorityWithDefaultPort(nullptr, "443"), "");
}

}  // namespace
}  // namespace ostrel::engine::http2
