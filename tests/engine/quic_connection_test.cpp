// The QUIC transport against a QUIC server of our own over loopback UDP:
// handshake with a pinned key, datagrams both ways, packet sizes, and how
// every kind of end reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/quic/quic_connection.h"
#include "engine/quic/quic_listener.h"
#include "tests/engine/udp_relay.h"
#include "tests/peers/h3peer/test_identity.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What the server does with each connection.
struct ServerBehaviour {
  bool echoDatagrams = true;
  bool echoStreams = true;
  std::optional<uint64_t> closeOnHandshake = std::nullopt;  // transport error code
  std::optional<uint8_t> rejectClientWith = std::nullopt;  // TLS alert from the peer check
  std::function<void(size_t)> received = nullptr;           // sizes of the datagrams that arrive
};

class ServerHandler : public QuicSessionHandler {
 public:
  ServerHandler(QuicPeer& peer, const ServerBehaviour& b, std::function<void(const Error&)> closed)
      : session_(peer.session), datagrams_(peer.datagrams), b_(b), closed_(std::move(closed)) {}
  void onHandshakeCompleted() override {
    if (b_.closeOnHandshake) session_.closeTransport(*b_.closeOnHandshake, "");
  }
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override {
    if (b_.echoStreams) session_.send(id, std::string(data.begin(), data.end()), fin);
    return {};
  }
  void onDatagram(std::span<const uint8_t> payload) override {
    if (b_.echoDatagrams) datagrams_.tryPush({}, payload);
    if (b_.received) b_.received(payload.size());
  }
  void onConnectionClosed(const Error& why) override { closed_(why); }

 private:
  QuicSession& session_;
  DatagramRing& datagrams_;
  ServerBehaviour b_;
  std::function<void(const Error&)> closed_;
};

// Collects what the client receives.
class ClientHandler : public QuicSessionHandler {
 public:
  Result<void> onStreamData(int64_t, std::span<const uint8_t> data, bool fin) override {
    std::lock_guard lock(mu_);
    stream_.append(data.begin(), data.end());
    streamFin_ = streamFin_ || fin;
    cv_.notify_all();
    return {};
  }
  void onDatagram(std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(payload.begin(), payload.end());
    cv_.notify_all();
  }
  bool waitDatagrams(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 3s, [&] { return datagrams_.size() >= n; });
  }
  bool waitStreamFin() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 3s, [&] { return streamFin_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> datagrams_;
  std::string stream_;
  bool streamFin_ = false;
};

class QuicConnectionTest : public ::testing::Test {
 protected:
  void startServer(ServerBehaviour b = {}, QuicConfig config = {}, uint16_t port = 0) {
    QuicTlsConfig tls;
    tls.credentials = server_.credentials;
    tls.requireClientCertificate = true;
    if (b.rejectClientWith) {
      uint8_t alert = *b.rejectClientWith;
      tls.verifyPeer = [alert](gnutls_session_t) -> Result<void> {
        return Error("client refused", kPeerRejectedAlertBase + alert);
      };
    }
    auto l = QuicListener::listen(SocketAddress{IpAddress::parse("127.0.0.1").value(), port}, config, tls,
                                  [this, b](QuicPeer& peer) {
                                    return std::make_unique<ServerHandler>(peer, b, [this](const Error& e) {
                                      std::lock_guard lock(mu_);
                                      serverClosed_ = e.message();
                                      cv_.notify_all();
                                    });
                                  });
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(l.value());
  }

  QuicTlsConfig clientTls(std::vector<uint8_t> pin) {
    QuicTlsConfig tls;
    tls.credentials = client_.credentials;
    tls.serverName = "edge.test";
    tls.verifyPeer = testing::pinnedKey(std::move(pin));
    return tls;
  }

  Result<std::unique_ptr<QuicConnection>> dial(QuicConfig config = DefaultQuicConfig(0s, 0),
                                               std::optional<std::vector<uint8_t>> pin = std::nullopt,
                                               std::stop_token stop = {}) {
    SocketAddress to = listener_->address();
    auto socket = UdpSocket::openFor(to);
    if (!socket) return socket.error();
    return QuicConnection::dial(std::move(socket.value()), to, config, clientTls(pin.value_or(server_.spki)), handler_,
                                stop);
  }

  Result<std::unique_ptr<QuicConnection>> dialThrough(const testing::UdpRelay& relay, const QuicConfig& config) {
    auto socket = UdpSocket::openFor(relay.address());
    if (!socket) return socket.error();
    return QuicConnection::dial(std::move(socket.value()), relay.address(), config, clientTls(server_.spki), handler_,
                                {});
  }

  std::string waitServerClosed() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 3s, [&] { return !serverClosed_.empty(); });
    return serverClosed_;
  }

  // Sends a datagram every 10 ms until the connection ends, for at most a
  // second; why it ended, or nothing.
  static std::optional<Error> talkUntilEnded(QuicConnection& c) {
    for (int i = 0; i < 100 && !c.ended(); ++i) {
      (void)c.sendQueue().tryPush({}, bytes("anyone there?"));
      std::this_thread::sleep_for(10ms);
    }
    return c.closeError();
  }

  static std::string waitEnded(QuicConnection& c) {
    for (int i = 0; i < 300 && !c.ended(); ++i) std::this_thread::sleep_for(10ms);
    return c.closeError() ? c.closeError()->message() : "";
  }

  testing::TestIdentity server_ = testing::makeIdentity(-200000);  // expired: only the key counts
  testing::TestIdentity client_ = testing::makeIdentity();
  ClientHandler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string serverClosed_;
  std::unique_ptr<QuicListener> listener_;  // stopped first: its thread writes the fields above
};

TEST_F(QuicConnectionTest, DatagramsTravelBothWaysInOrder) {
  startServer();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GT((*c)->maxDatagramPayload(), 1000u);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("packet-" + std::to_string(i) + std::string(static_cast<size_t>(i * 20), 'x'));
    ASSERT_TRUE((*c)->sendQueue().push({}, bytes(sent.back())));
  }
  ASSERT_TRUE(handler_.waitDatagrams(sent.size()));
  EXPECT_EQ(handler_.datagrams_, sent);
}

TEST_F(QuicConnectionTest, StreamBytesAreEchoedWithTheirEnd) {
  startServer();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  (*c)->post([](QuicSession& s) {
    auto id = s.openBidiStream();
    ASSERT_TRUE(id);
    s.send(*id, std::string(100000, 'a'));
    s.send(*id, "end", true);
  });
  ASSERT_TRUE(handler_.waitStreamFin());
  EXPECT_EQ(handler_.stream_, std::string(100000, 'a') + "end");
}

TEST_F(QuicConnectionTest, FixedPacketSizeBoundsTheDatagramAndTheLimitIsExact) {
  startServer({}, DefaultQuicConfig(0s, 1280));
  auto c = dial(DefaultQuicConfig(0s, 1280));
  ASSERT_TRUE(c) << c.error().message();
  size_t max = (*c)->maxDatagramPayload();
  EXPECT_LT(max, 1280u - 20);
  EXPECT_GT(max, 1280u - 60);
  std::string fits(max, 'f');
  ASSERT_TRUE((*c)->sendQueue().push({}, bytes(fits)));
  ASSERT_TRUE(handler_.waitDatagrams(1));
  EXPECT_EQ(handler_.datagrams_[0], fits);
}

TEST_F(QuicConnectionTest, PathMtuDiscoveryRaisesTheDatagramLimitAndTheRaisedLimitHolds) {
  std::atomic<size_t> arrived{0};
  startServer({.echoDatagrams = false, .received = [&](size_t n) { arrived = n; }});
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  // Packets start at 1200 bytes; discovery raises them towards 1452.
  for (int i = 0; i < 300 && (*c)->maxDatagramPayload() <= kQuicMinUdpPayload; ++i) std::this_thread::sleep_for(10ms);
  size_t max = (*c)->maxDatagramPayload();
  EXPECT_GT(max, kQuicMinUdpPayload);
  EXPECT_LT(max, kQuicMaxPmtudUdpPayload);
  std::string fits(max, 'm');
  ASSERT_TRUE((*c)->sendQueue().push({}, bytes(fits)));
  for (int i = 0; i < 300 && arrived == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(arrived, max);
}

TEST_F(QuicConnectionTest, ServerCloseWithProtocolViolationNamesIt) {
  startServer({.closeOnHandshake = kQuicProtocolViolation});
  auto c = dial();
  std::string why = c ? waitEnded(**c) : c.error().message();
  EXPECT_NE(why.find("PROTOCOL_VIOLATION (remote)"), std::string::npos) << why;
}

TEST_F(QuicConnectionTest, AccessDeniedReadsAsTlsAlertDuringAndAfterTheHandshake) {
  for (bool during : {true, false}) {
    SCOPED_TRACE(during ? "during the handshake" : "after the handshake");
    ServerBehaviour b;
    if (during)
      b.rejectClientWith = 49;
    else
      b.closeOnHandshake = 0x131;
    startServer(b);
    auto c = dial();
    std::string why = c ? waitEnded(**c) : c.error().message();
    EXPECT_NE(why.find("CRYPTO_ERROR 0x131 (remote): tls: access denied"), std::string::npos) << why;
  }
}

TEST_F(QuicConnectionTest, WrongServerKeyFailsTheDialWithTheCheckText) {
  startServer();
  auto c = dial(DefaultQuicConfig(0s, 0), testing::makeIdentity().spki);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("(local)"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("no valid chains built"), std::string::npos) << c.error().message();
}

TEST_F(QuicConnectionTest, ApplicationCloseReachesTheServerWithCodeAndReason) {
  startServer();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  // Once a round trip has confirmed the handshake, the close goes out as an
  // application close (before that QUIC hides it as APPLICATION_ERROR).
  ASSERT_TRUE((*c)->sendQueue().push({}, bytes("ping")));
  ASSERT_TRUE(handler_.waitDatagrams(1));
  (*c)->close(0, "connect-ip dial failed");
  EXPECT_EQ(waitServerClosed(), "Application error 0x0 (remote): connect-ip dial failed");
  EXPECT_EQ((*c)->closeError()->message(), "Application error 0x0 (local): connect-ip dial failed");
  EXPECT_FALSE((*c)->sendQueue().push({}, bytes("late")));
}

TEST_F(QuicConnectionTest, IdleTimeoutEndsASilentConnectionAndKeepAliveHoldsIt) {
  QuicConfig quick = DefaultQuicConfig(0s, 0);
  quick.maxIdleTimeout = 300ms;
  startServer({}, quick);
  QuicConfig alive = quick;
  alive.keepAlivePeriod = 50ms;
  auto kept = dial(alive);
  ASSERT_TRUE(kept) << kept.error().message();
  auto idle = dial(quick);
  ASSERT_TRUE(idle) << idle.error().message();
  // The silent one ends after max(idle time-out, 3 PTO), well past 300 ms.
  EXPECT_EQ(waitEnded(**idle), "timeout: no recent network activity");
  EXPECT_FALSE((*kept)->ended()) << waitEnded(**kept);
}

TEST_F(QuicConnectionTest, DialToASilentPortEndsByHandshakeTimeoutOrStop) {
  auto silent = UdpSocket::bind(SocketAddress{IpAddress::parse("127.0.0.1").value(), 0});
  ASSERT_TRUE(silent);
  SocketAddress to = silent->local();
  auto dialSilent = [&](QuicConfig config, std::stop_token stop) {
    auto socket = UdpSocket::openFor(to);
    return QuicConnection::dial(std::move(socket.value()), to, config, clientTls(server_.spki), handler_, stop);
  };
  QuicConfig config = DefaultQuicConfig(0s, 0);
  config.handshakeTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto timedOut = dialSilent(config, {});
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "timeout: handshake did not complete in time");

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = dialSilent(DefaultQuicConfig(0s, 0), stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A server gone without a word: its host answers the client's packets with
// ICMP port unreachable, and a few of those in a row end the connection
// long before the idle time-out; a dial to a port nobody holds fails at the
// first one instead of at the handshake time-out.
TEST_F(QuicConnectionTest, APortThatRefusesOurPacketsEndsTheConnectionAtOnce) {
  startServer();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->sendQueue().push({}, bytes("ping")));
  ASSERT_TRUE(handler_.waitDatagrams(1));
  const uint16_t port = listener_->address().port;
  listener_.reset();  // no CONNECTION_CLOSE: as a killed process
  auto why = talkUntilEnded(**c);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), "quic: peer unreachable: connection refused");
  EXPECT_EQ(why->code(), kQuicPeerUnreachable);

  SocketAddress nobody{IpAddress::parse("127.0.0.1").value(), port};
  auto socket = UdpSocket::openFor(nobody);
  ASSERT_TRUE(socket);
  auto start = std::chrono::steady_clock::now();
  auto refused = QuicConnection::dial(std::move(socket.value()), nobody, DefaultQuicConfig(0s, 0),
                                      clientTls(server_.spki), handler_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kQuicPeerUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// An edge that dies without a word: the path drops everything both ways, no
// reset, no ICMP. A connection that talks notices within the silence limit,
// an idle one within a keep-alive period more; neither waits for the idle
// time-out.
TEST_F(QuicConnectionTest, APeerThatFallsSilentIsNoticedWithinTheLimitTalkingOrIdle) {
  startServer();
  testing::UdpRelay relay(listener_->address());
  QuicConfig config = DefaultQuicConfig(300ms, 0);
  config.peerSilenceLimit = 400ms;
  auto talking = dialThrough(relay, config);
  ASSERT_TRUE(talking) << talking.error().message();
  auto idle = dialThrough(relay, config);
  ASSERT_TRUE(idle) << idle.error().message();
  ASSERT_TRUE((*talking)->sendQueue().push({}, bytes("ping")));
  ASSERT_TRUE(handler_.waitDatagrams(1));

  relay.silenceFlows();
  auto start = std::chrono::steady_clock::now();
  const std::string silent = "timeout: the peer fell silent while our packets awaited its answer";
  auto why = talkUntilEnded(**talking);  // gives up after a second
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), silent);
  EXPECT_EQ(why->code(), kQuicTimeout);
  EXPECT_EQ(waitEnded(**idle), silent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 400ms + 800ms);
}

// Under an upload that only ACKs answer, and idle with keep-alives after it,
// a peer that answers is never taken for silent.
TEST_F(QuicConnectionTest, APeerThatOnlyAcknowledgesIsNotTakenForSilentUnderLoadOrIdle) {
  std::atomic<size_t> arrived{0};
  ServerBehaviour acksOnly;
  acksOnly.echoDatagrams = false;
  acksOnly.received = [&](size_t) { ++arrived; };
  startServer(acksOnly);
  testing::UdpRelay relay(listener_->address());
  QuicConfig config = DefaultQuicConfig(100ms, 0);
  config.peerSilenceLimit = 500ms;
  auto c = dialThrough(relay, config);
  ASSERT_TRUE(c) << c.error().message();
  const std::string payload(1100, 'x');
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;)
    if (!(*c)->sendQueue().push({}, bytes(payload))) break;
  for (int i = 0; i < 100 && !(*c)->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*c)->ended()) << (*c)->closeError()->message();
  EXPECT_GT(arrived.load(), 1000u);
}

// Path-MTU probes that a narrow path drops go unanswered by nature; an idle
// connection whose only packets in flight are those is not silent.
TEST_F(QuicConnectionTest, LostPathMtuProbesAloneAreNoSilence) {
  startServer();
  testing::UdpRelay relay(listener_->address());
  relay.dropLargerThan(1250);
  QuicConfig config = DefaultQuicConfig(0s, 0);
  config.peerSilenceLimit = 300ms;
  auto c = dialThrough(relay, config);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 150 && !(*c)->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*c)->ended()) << (*c)->closeError()->message();
  EXPECT_LT((*c)->maxDatagramPayload(), 1250u);
}

// A server started again on the port with the same reset secret answers the
// old connection's next packet with a stateless reset, which ends it at once.
TEST_F(QuicConnectionTest, AServerStartedAgainWithItsSecretResetsTheOldConnection) {
  QuicConfig server;
  server.statelessResetSecret.assign(32, 0x5a);
  startServer({}, server);
  const uint16_t port = listener_->address().port;
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->sendQueue().push({}, bytes("ping")));
  ASSERT_TRUE(handler_.waitDatagrams(1));
  listener_.reset();
  startServer({}, server, port);
  auto why = talkUntilEnded(**c);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), "received a stateless reset");
  EXPECT_EQ(why->code(), kQuicStatelessReset);
}

TEST(QuicConfigTest, InitialPacketSizeFixesThePacketAndTurnsDiscoveryOff) {
  struct Case {
    uint16_t initial;
    bool pmtudOff;
    size_t maxSend;
  } cases[] = {{0, false, kQuicMaxPmtudUdpPayload}, {1350, true, 1350}, {1000, true, kQuicMinUdpPayload}};
  for (auto& c : cases) {
    QuicConfig q = DefaultQuicConfig(15s, c.initial);
    EXPECT_TRUE(q.enableDatagrams);
    EXPECT_EQ(q.keepAlivePeriod, 15s);
    EXPECT_EQ(q.disablePathMTUDiscovery, c.pmtudOff) << c.initial;
    EXPECT_EQ(q.maxSendUdpPayload(), c.maxSend) << c.initial;
    EXPECT_EQ(q.maxIdleTimeout, kQuicMaxIdleTimeout);
  }
}

TEST(UdpSocketTest, FamilyFollowsTheEndpoint) {
  struct Case {
    const char* endpoint;
    bool v4;
  } cases[] = {{"192.0.2.1", true}, {"::ffff:192.0.2.1", true}, {"2001:db8::1", false}};
  for (auto& c : cases) {
    auto s = UdpSocket::openFor(SocketAddress{IpAddress::parse(c.endpoint).value(), 443});
    ASSERT_TRUE(s) << c.endpoint;
    EXPECT_EQ(s->local().ip.isV4(), c.v4) << c.endpoint;
    EXPECT_TRUE(s->local().ip.isUnspecified()) << c.endpoint;
    EXPECT_NE(s->local().port, 0) << c.endpoint;
  }
}

TEST(QuicErrorsTest, CloseTexts) {
  struct Case {
    CloseKind kind;
    uint64_t code;
    const char* reason;
    bool remote;
    const char* text;
  } cases[] = {
      {CloseKind::Transport, 0x0a, "", true, "PROTOCOL_VIOLATION (remote)"},
      {CloseKind::Transport, 0x0a, "bad\nframe", true, "PROTOCOL_VIOLATION (remote): bad?frame"},
      {CloseKind::Transport, 0x131, "", true, "CRYPTO_ERROR 0x131 (remote): tls: access denied"},
      {CloseKind::Transport, 0x131, "go away", true, "CRYPTO_ERROR 0x131 (remote): tls: access denied: go away"},
      {CloseKind::Transport, 0x1c9, "", false, "CRYPTO_ERROR 0x1c9 (local): tls: alert(201)"},
      {CloseKind::Transport, 0x4242, "", true, "unknown error code: 0x4242 (remote)"},
      {CloseKind::Application, 0, "", true, "Application error 0x0 (remote)"},
      {CloseKind::Application, 0x10c, "x", false, "Application error 0x10c (local): x"},
  };
  for (auto& c : cases) EXPECT_EQ(closeError(c.kind, c.code, c.reason, c.remote).message(), c.text);
}

TEST(DatagramRingTest, BlocksWhenFullAndWakesOnRoomAndClose) {
  DatagramRing ring(2, 8);
  std::string a = "a", b = "bb";
  ASSERT_TRUE(ring.push(bytes(a), {}));
  ASSERT_TRUE(ring.push({}, bytes(b)));
  EXPECT_FALSE(ring.tryPush({}, bytes(a)));
  EXPECT_EQ(ring.push({}, bytes(std::string(9, 'x'))).error().code(), DatagramRing::kTooLarge);
  std::thread producer([&] { EXPECT_TRUE(ring.push(bytes(a), bytes(b))); });
  std::this_thread::sleep_for(20ms);
  ring.pop();
  producer.join();
  auto front = ring.front();
  ASSERT_TRUE(front);
  EXPECT_EQ(std::string(front->begin(), front->end()), "bb");
  std::thread blocked([&] {
    ring.pop();
    ring.pop();
    EXPECT_EQ(ring.next().error().message(), "closed for test");
  });
  std::this_thread::sleep_for(20ms);
  ring.close(Error("closed for test"));
  blocked.join();
  EXPECT_EQ(ring.dropped(), 1u);
}

// The consumer looks at the tail only when what it saw is taken, so it may
// pass the half mark by an old view before the producer fills the queue and
// sleeps; the drain that follows must still wake the producer.
TEST(DatagramRingTest, AProducerThatFillsTheQueueBehindTheConsumersViewIsWoken) {
  DatagramRing ring(8, 8);
  std::string x = "x";
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.push({}, bytes(x), false));
  ASSERT_TRUE(ring.front());  // sees six
  ring.pop();
  ring.pop();  // past the mark, by its view, with no one waiting
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 5 && ring.push({}, bytes(x), false); ++i) pushed++;  // the fifth waits for room
  });
  while (pushed < 4) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the producer asleep on the full queue
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ring.front()) << i;
    ring.pop();
  }
  for (auto until = std::chrono::steady_clock::now() + 2s; pushed < 5 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pushed, 5);
  ring.close(Error("done"));  // frees a producer that was never woken
  producer.join();
}

}  // namespace
}  // namespace ostrel::engine
