// The maintenance loop with a fake CONNECT-IP connection and a fake device
// (and, for the refused attempts, the real HTTP/2 transport against the test
// edge): what ends a connection, what is only logged, the callbacks and the
// teardown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "common/event.h"
#include "common/service.h"
#include "engine/api/maintain_tunnel.h"
#include "engine/api/netstack_adapter.h"
#include "engine/config/engine_log.h"
#include "engine/nativetun/fake_tun_device.h"
#include "engine/tls/identity.h"
#include "tests/e2e/tunnel/engine_log_capture.h"
#include "tests/engine/udp_relay.h"
#include "tests/peers/edge/edge.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using connectip::kBadPacket;
using connectip::kConnClosed;
using Packet = std::vector<uint8_t>;

// An IPv4 packet of size bytes whose last byte is tag.
Packet ipv4(uint8_t tag, size_t size = 40) {
  // Only the header fields the loop may look at are set: 0x45 (version 4, five-word header), the
  // total length big-endian in bytes 2 and 3, and protocol 17 (UDP) in byte 9. For size 300, bytes
  // 2 and 3 are 1 and 44. The checksum stays zero.
  Packet p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[9] = 17;
  p.back() = tag;
  return p;
}

// The server's side of one CONNECT-IP session, in memory.
class FakeIpConnection final : public connectip::IpConnection {
 public:
  // Packets and errors share one queue, so readPacket returns them in exactly the order the test
  // delivered them.
  void deliver(Packet p) { push(std::move(p)); }
  void deliverError(Error e) { push(std::move(e)); }
  // Every write answers with this ICMP packet.
  void answerWithIcmp(Packet icmp) {
    std::lock_guard lock(mu_);
    icmp_ = std::move(icmp);
  }
  void failNextWrite(Error e) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(e);
  }

  // Blocks until an item is queued or the connection is closed. Queued items are still handed out
  // after close, because the closed check only applies once the queue is empty. A packet is moved
  // into current_ so the returned span stays valid until the next read.
  Result<std::span<const uint8_t>> readPacket() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    if (inbound_.empty()) return Error("connection closed", kConnClosed);
    auto item = std::move(inbound_.front());
    inbound_.pop_front();
    if (auto* e = std::get_if<Error>(&item)) return *e;
    current_ = std::get<Packet>(std::move(item));
    return std::span<const uint8_t>(current_);
  }

  // The headroom is recorded on every call, even one that then fails, and only the length bytes
  // after it are kept as the sent packet. The returned span is the configured ICMP answer; it is
  // empty unless answerWithIcmp was called.
  Result<std::span<const uint8_t>> writePacket(std::span<uint8_t> buffer, size_t headroom, size_t length,
                                                bool = false) override {
    std::lock_guard lock(mu_);
    headrooms_.push_back(headroom);
    if (closed_) return Error("connection closed", kConnClosed);
    // The error from failNextWrite is used up by exactly one write. That packet is not recorded,
    // so the next write goes through normally.
    if (writeError_) return std::exchange(writeError_, std::nullopt).value();
    sent_.emplace_back(buffer.begin() + std::ptrdiff_t(headroom), buffer.begin() + std::ptrdiff_t(headroom + length));
    cv_.notify_all();
    return std::span<const uint8_t>(icmp_);
  }

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // In this fake, only a closed error ends the connection; whether another read error ends it is
  // left to the loop.
  bool readErrorEndsConnection(const Error& e) const override { return connectip::isClosedError(e); }

  std::vector<Packet> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Woken by writePacket's notify; returns false if fewer than n packets were written within the
  // timeout.
  bool waitSent(size_t n, std::chrono::milliseconds timeout = 3s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<size_t> headrooms() const {
    std::lock_guard lock(mu_);
    return headrooms_;
  }

 private:
  void push(std::variant<Packet, Error> item) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(item));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::variant<Packet, Error>> inbound_;
  // current_ backs the span handed out by the last read, and icmp_ backs every span returned by a
  // write.
  Packet current_, icmp_;
  std::vector<Packet> sent_;
  std::vector<size_t> headrooms_;
  std::optional<Error> writeError_;
  bool closed_ = false;
};

// A running loop over a fake device; each attempt gets a new fake connection
// answered with status (200 unless set).
class Loop {
 public:
  // MTU 1280, a 20ms reconnect delay to keep the reconnect tests fast, and a 200ms teardown grace
  // that the parked-reader test expects in its log line. The endpoint's network follows the
  // transport: TCP for HTTP/2, UDP otherwise. Its address reappears in the "Establishing MASQUE
  // connection" log line.
  explicit Loop(bool useHTTP2 = false) {
    cfg.Device = std::make_shared<NetstackAdapter>(device);
    cfg.MTU = 1280;
    cfg.ReconnectDelay = 20ms;
    cfg.TeardownGrace = 200ms;
    cfg.UseHTTP2 = useHTTP2;
    cfg.Endpoint = {useHTTP2 ? EndpointAddr::Network::Tcp : EndpointAddr::Network::Udp,
                    *IpAddress::parse("192.0.2.1"), 443};
    cfg.OnConnectFunc = [this] { event("connect"); };
    cfg.OnDisconnectFunc = [this] { event("disconnect"); };
    // Each attempt creates a new fake and records it in conns_ before returning it with status
    // 200, so connected(n) can find the n-th attempt.
    cfg.Connect = [this](std::stop_token) -> Result<TunnelConnection> {
      auto c = std::make_shared<FakeIpConnection>();
      connectip::ConnectResponse response;
      response.statusCode = 200;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
      return TunnelConnection{c, nullptr, response};
    };
  }
  // Stopping in the destructor joins the thread even when an ASSERT returned from the test early.
  ~Loop() { stop(); }

  void start() {
    // returned_ is signalled only after MaintainTunnel returns, which lets stop bound its wait
    // separately from the join.
    thread_ = std::thread([this] {
      MaintainTunnel(stop_.get_token(), cfg);
      returned_.signal();
    });
  }
  // Requests the stop; true when MaintainTunnel returned within limit.
  bool stop(std::chrono::milliseconds limit = 3s) {
    stop_.request_stop();
    // The join still waits for the thread if the limit passed; ok only reports whether the loop
    // returned in time.
    bool ok = returned_.waitFor(limit);
    if (thread_.joinable()) thread_.join();
    return ok;
  }

  // The n-th connection (from 0), once the loop has announced it.
  std::shared_ptr<FakeIpConnection> connected(size_t n) {
    std::unique_lock lock(mu_);
    // Both counts are required because Connect records the connection before the loop announces it
    // through OnConnectFunc. A test therefore only gets a connection the loop has actually taken
    // up, or nullptr after 3s.
    if (!cv_.wait_for(lock, 3s, [&] { return connects_ > n && conns_.size() > n; })) return nullptr;
    return conns_[n];
  }
  // Connections announced, whatever made them.
  bool waitConnects(size_t n) {
    std::unique_lock lock(mu_);
    // Only the announcements are counted, so this also works with the real transports, where
    // conns_ stays empty; the 5s allows for real handshakes.
    return cv_.wait_for(lock, 5s, [&] { return connects_ >= n; });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool waitEvents(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 3s, [&] { return events_.size() >= n; });
  }

  testing::EngineLogCapture log;
  std::shared_ptr<FakeTunDevice> device = std::make_shared<FakeTunDevice>();
  MaintainTunnelConfig cfg;

 private:
  // Every callback is recorded in order, and only "connect" advances connects_, which connected
  // and waitConnects wait on.
  void event(const char* what) {
    std::lock_guard lock(mu_);
    events_.push_back(what);
    if (std::string(what) == "connect") ++connects_;
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeIpConnection>> conns_;
  std::vector<std::string> events_;
  size_t connects_ = 0;
  std::stop_source stop_;
  OneShot returned_;
  std::thread thread_;
};

TEST(MaintainTunnel, PacketsFlowBothWaysUntilTheConnectionIsLostThenItReconnects) {
  Loop loop;
  loop.start();
  auto first = loop.connected(0);
  ASSERT_TRUE(first);

  loop.device->inject(ipv4(1));
  ASSERT_TRUE(first->waitSent(1));
  EXPECT_EQ(first->sent()[0], ipv4(1));
  EXPECT_EQ(first->headrooms()[0], 1u);  // room for the context id in front
  first->deliver(ipv4(2));
  ASSERT_TRUE(loop.device->waitWritten(1, 3s));
  EXPECT_EQ(loop.device->written()[0], ipv4(2));

  // A closed error on read ends the first connection. The loop closes it, logs the loss once and,
  // after ReconnectDelay, makes a second attempt, which gives two "Establishing" lines.
  first->deliverError(Error("stream reset", kConnClosed));
  auto second = loop.connected(1);
  ASSERT_TRUE(second) << loop.log.all();
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(loop.log.count("Tunnel connection lost: connection closed while reading from IP connection: stream reset. "
                           "Reconnecting..."),
            1u)
      << loop.log.all();
  EXPECT_EQ(loop.log.count("Establishing MASQUE connection to 192.0.2.1:443"), 2u);
  second->deliver(ipv4(3));
  ASSERT_TRUE(loop.device->waitWritten(2, 3s));

  ASSERT_TRUE(loop.stop());
  // Each connection is announced and later disconnected exactly once; the last "disconnect" comes
  // from the stop.
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"connect", "disconnect", "connect", "disconnect"}));
}

TEST(MaintainTunnel, AStopWhileConnectedDisconnectsOnceWithoutLossOrDelay) {
  Loop loop;
  // With a 30s reconnect delay, a stop that waited for the delay would break the 1s bound below.
  loop.cfg.ReconnectDelay = 30s;
  loop.start();
  auto c = loop.connected(0);
  ASSERT_TRUE(c);
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.stop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(loop.log.count("Tunnel connection lost"), 0u) << loop.log.all();
  // The pumps exit within the grace on a plain stop, so no grace warning is logged.
  EXPECT_EQ(loop.log.count("Pump shutdown grace"), 0u);
  EXPECT_TRUE(c->closed());
}

TEST(MaintainTunnel, AReaderParkedPastTheGraceIsLoggedAndTheNextConnectionReadsAfterIt) {
  Loop loop;
  // Device reads no longer return on stop, so the first connection's reader stays parked past the
  // 200ms grace.
  loop.device->setReadsIgnoreStop(true);
  loop.start();
  auto first = loop.connected(0);
  ASSERT_TRUE(first);
  // Waiting for the first read makes sure the pump is parked inside the device read before its
  // connection fails.
  ASSERT_TRUE(loop.device->waitReads(1, 3s));
  first->deliverError(Error("gone", kConnClosed));
  auto second = loop.connected(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(loop.log.count("Pump shutdown grace of 200ms expired; a stale TUN reader may still be parked (readMu will "
                           "serialize next cycle)"),
            1u)
      << loop.log.all();

  // The parked read takes the next packet and drops it; only then does the
  // new connection's pump read.
  loop.device->inject(ipv4(7));
  ASSERT_TRUE(loop.device->waitReads(2, 3s));
  loop.device->inject(ipv4(8));
  ASSERT_TRUE(second->waitSent(1));
  // Packet 7 goes to neither connection: the stale reader drops it, and the second connection
  // sends only packet 8.
  EXPECT_EQ(second->sent(), std::vector<Packet>{ipv4(8)});
  EXPECT_TRUE(first->sent().empty());
  loop.device->close();  // releases the last parked read
  ASSERT_TRUE(loop.stop());
}

TEST(MaintainTunnel, AFullIcmpQueueDropsWithALogLineAndNeverStallsThePump) {
  Loop loop;
  loop.device->holdWrites(true);  // the injector blocks on its first packet
  loop.start();
  auto c = loop.connected(0);
  ASSERT_TRUE(c);
  c->answerWithIcmp(ipv4(0xee, 56));
  // Each of the 40 writes is answered with a 56-byte ICMP packet tagged 0xee, and all of these
  // answers head for the blocked injector.
  for (uint8_t i = 0; i < 40; ++i) loop.device->inject(ipv4(i));
  ASSERT_TRUE(c->waitSent(40));
  ASSERT_TRUE(loop.log.waitFor("Dropping ICMP packet: injector queue full", 7, 3s));
  size_t dropped = loop.log.count("Dropping ICMP packet: injector queue full");
  // 32 wait in the queue and the injector holds one, or has not taken it yet.
  EXPECT_TRUE(dropped == 7 || dropped == 8) << dropped;
  loop.device->holdWrites(false);
  // With 7 drops, 33 answers reach the device once writes resume. Every written packet is an ICMP
  // answer, never one of the injected packets.
  ASSERT_TRUE(loop.device->waitWritten(40 - dropped, 3s));
  for (const auto& p : loop.device->written()) EXPECT_EQ(p, ipv4(0xee, 56));
  ASSERT_TRUE(loop.stop());
}

// One case of the error table: the transport, which side the error comes from, its code, whether
// it must end the connection, and the log line to wait for.
struct ErrorRule {
  const char* name;
  bool useHTTP2;
  bool onRead;  // the error comes from readPacket, else from writePacket
  int code;
  bool ends;
  const char* logged;
};

// Lets gtest print a rule by its name in test output.
void PrintTo(const ErrorRule& rule, std::ostream* os) { *os << rule.name; }

class ConnectionErrorRules : public ::testing::TestWithParam<ErrorRule> {};

// On the read side, the bad item is followed by a good packet. On the write side, the one-shot
// write failure hits packet 4 and packet 5 must still be sent.
TEST_P(ConnectionErrorRules, EndTheConnectionOrAreLoggedAndSkipped) {
  const ErrorRule& rule = GetParam();
  Loop loop(rule.useHTTP2);
  loop.start();
  auto c = loop.connected(0);
  ASSERT_TRUE(c);
  if (rule.onRead) {
    c->deliverError(Error("bad datagram", rule.code));
    c->deliver(ipv4(5));
  } else {
    c->failNextWrite(Error("bad datagram", rule.code));
    loop.device->inject(ipv4(4));
    loop.device->inject(ipv4(5));
  }
  ASSERT_TRUE(loop.log.waitFor(rule.logged)) << loop.log.all();
  if (rule.ends) {
    EXPECT_TRUE(loop.connected(1));
  } else if (rule.onRead) {
    ASSERT_TRUE(loop.device->waitWritten(1, 3s));  // the packet behind the bad one
    EXPECT_EQ(loop.log.count("Tunnel connection lost"), 0u);
  } else {
    ASSERT_TRUE(c->waitSent(1));
    // The failed write of packet 4 is not recorded, so packet 5 is the first sent packet.
    EXPECT_EQ(c->sent()[0], ipv4(5));
    EXPECT_EQ(loop.log.count("Tunnel connection lost"), 0u);
  }
  ASSERT_TRUE(loop.stop());
}

// The same kBadPacket code is skipped on an HTTP/3 read but ends an HTTP/2 read, and the
// close-style message is then logged for it. On the write side, kBadPacket is skipped while
// kConnClosed ends the connection.
INSTANTIATE_TEST_SUITE_P(
    PerTransport, ConnectionErrorRules,
    ::testing::Values(
        ErrorRule{"Http3BadDatagramIsSkipped", false, true, kBadPacket, false,
                  "Error reading from IP connection: bad datagram, continuing..."},
        ErrorRule{"Http3CloseEnds", false, true, kConnClosed, true,
                  "Tunnel connection lost: connection closed while reading from IP connection: bad datagram. "
                  "Reconnecting..."},
        ErrorRule{"Http2AnyReadErrorEnds", true, true, kBadPacket, true,
                  "Tunnel connection lost: connection closed while reading from IP connection: bad datagram. "
                  "Reconnecting..."},
        ErrorRule{"BadPacketOnSendIsSkipped", true, false, kBadPacket, false,
                  "Error writing to IP connection: bad datagram, continuing..."},
        ErrorRule{"CloseOnSendEnds", false, false, kConnClosed, true,
                  "Tunnel connection lost: connection closed while writing to IP connection: bad datagram. "
                  "Reconnecting..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaintainTunnel, DeviceFailuresEndTheConnection) {
  Loop loop;
  loop.start();
  auto c = loop.connected(0);
  ASSERT_TRUE(c);
  // A device write failure ends the first connection. Clearing it before the second connection
  // lets the one-shot read failure be the only cause of the next loss.
  loop.device->failWrites(Error("write utun9: input/output error"));
  c->deliver(ipv4(1));
  ASSERT_TRUE(loop.log.waitFor("Tunnel connection lost: failed to write to TUN device: write utun9: input/output "
                               "error. Reconnecting..."))
      << loop.log.all();
  loop.device->failWrites(std::nullopt);
  auto second = loop.connected(1);
  ASSERT_TRUE(second);
  loop.device->failNextRead(Error("read utun9: bad address"));
  ASSERT_TRUE(loop.log.waitFor(
      "Tunnel connection lost: failed to read from TUN device: read utun9: bad address. Reconnecting..."))
      << loop.log.all();
  ASSERT_TRUE(loop.stop());
}

TEST(MaintainTunnel, WithoutAlwaysReconnectItWaitsForOutboundTrafficAndAStopEndsTheWait) {
  Loop loop;
  // Without AlwaysReconnect, the loop connects only after a packet leaves the device. The log
  // reports that packet's size, which is 60 here because of ipv4(1, 60).
  loop.cfg.AlwaysReconnect = false;
  loop.start();
  ASSERT_TRUE(loop.log.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting..."));
  loop.device->inject(ipv4(1, 60));
  auto c = loop.connected(0);
  ASSERT_TRUE(c) << loop.log.all();
  EXPECT_EQ(loop.log.count("Detected outbound activity (60 bytes). Reconnecting..."), 1u);
  c->deliverError(Error("gone", kConnClosed));
  // After the loss, the loop goes idle again instead of reconnecting, so the idle line appears a
  // second time.
  ASSERT_TRUE(loop.log.waitFor("Tunnel idle.", 2, 3s));
  EXPECT_TRUE(c->sent().empty());  // the packet that woke the loop is dropped
  ASSERT_TRUE(loop.stop(1s));      // the idle read does not hold the stop up
}

// The loop over the real transports against the test edge, in process.
struct EdgeCase {
  const char* name;
  edge::Fault fault;
  bool useHTTP2;
  const char* logged;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class AgainstTheEdge : public ::testing::TestWithParam<EdgeCase> {
 protected:
  // Clears both proxy variables before the loop dials the local edge. The edge serves with
  // endpointKey_ and the given fault, and the client trusts that key through PrepareTlsConfig.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy"}) unsetenv(v);
    edge::EdgeOptions o;
    o.key = endpointKey_;
    o.fault = GetParam().fault;
    auto e = edge::Edge::start(o);
    ASSERT_TRUE(e) << e.error().message();
    edge_ = std::move(e).value();
    bool h2 = GetParam().useHTTP2;
    loop_ = std::make_unique<Loop>(h2);
    // With no Connect override, the loop dials over its real transports: to the edge's TCP port
    // for HTTP/2 and its UDP port for HTTP/3.
    loop_->cfg.Connect = nullptr;
    loop_->cfg.TLSConfig =
        *PrepareTlsConfig(*GenerateCert(device_, *device_.publicKey()), device_, "", *endpointKey_.publicKey());
    loop_->cfg.Endpoint = {h2 ? EndpointAddr::Network::Tcp : EndpointAddr::Network::Udp,
                           *IpAddress::parse("127.0.0.1"), h2 ? edge_->port() : edge_->udpPort()};
    // The on-connect hook is set so the tests can check that it never runs for a refused attempt,
    // which shows as no "hook[" line.
    loop_->cfg.OnConnect = "/bin/false";
  }

  EcPrivateKey device_ = *EcPrivateKey::generate();
  EcPrivateKey endpointKey_ = *EcPrivateKey::generate();
  std::unique_ptr<edge::Edge> edge_;
  std::unique_ptr<Loop> loop_;
};

// Refused attempts: logged, retried after the delay, never announced.
using RefusedAttempts = AgainstTheEdge;

TEST_P(RefusedAttempts, RunNoCallbackAndAreRetried) {
  loop_->start();
  // Seeing the refusal logged twice shows the attempt was retried; the edge must also have counted
  // at least two connections.
  ASSERT_TRUE(loop_->log.waitFor(GetParam().logged, 2, 5s)) << loop_->log.all();
  ASSERT_TRUE(loop_->stop());
  EXPECT_TRUE(loop_->events().empty());
  EXPECT_EQ(loop_->log.count("Connected to MASQUE server"), 0u);
  EXPECT_EQ(loop_->log.count("hook["), 0u);
  EXPECT_GE(edge_->stats().connections, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Edge, RefusedAttempts,
    ::testing::Values(
        EdgeCase{"NoContentHttp2", edge::Fault::NoContent, true, "Tunnel connection failed: 204 No Content"},
        EdgeCase{"ForbiddenHttp2", edge::Fault::Forbidden, true,
                 "Failed to connect tunnel: failed to dial connect-ip over HTTP/2: "},
        EdgeCase{"NoContentHttp3", edge::Fault::NoContent, false, "Tunnel connection failed: 204 No Content"},
        EdgeCase{"ForbiddenHttp3", edge::Fault::Forbidden, false, "Failed to connect tunnel: failed to dial connect-ip: "}),
    [](const auto& info) { return std::string(info.param.name); });

// What the server sends that the connection cannot use: over HTTP/3 a
// malformed datagram is skipped and packets go on; over HTTP/2 a malformed
// capsule ends the connection.
using MalformedFromTheServer = AgainstTheEdge;

TEST_P(MalformedFromTheServer, IsSkippedOverHttp3AndEndsHttp2) {
  loop_->start();
  ASSERT_TRUE(loop_->waitConnects(1)) << loop_->log.all();
  ASSERT_TRUE(loop_->log.waitFor(GetParam().logged, 1, 5s)) << loop_->log.all();
  if (GetParam().useHTTP2) {
    // Over HTTP/2 the malformed capsule ends each connection, so a second announcement proves the
    // loop reconnected.
    EXPECT_TRUE(loop_->waitConnects(2));  // and again: the edge sends it every time
  } else {
    // Over HTTP/3 the connection survives the malformed datagram, so an echoed packet still
    // reaches the device.
    loop_->device->inject(ipv4(9));  // echoed by the edge
    ASSERT_TRUE(loop_->device->waitWritten(1, 3s)) << loop_->log.all();
    EXPECT_EQ(loop_->log.count("Tunnel connection lost"), 0u) << loop_->log.all();
  }
  ASSERT_TRUE(loop_->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Edge, MalformedFromTheServer,
    ::testing::Values(EdgeCase{"DatagramHttp3", edge::Fault::MalformedDatagram, false,
                               "Error reading from IP connection: connect-ip: malformed datagram: "},
                      EdgeCase{"CapsuleHttp2", edge::Fault::MalformedCapsule, true,
                               "Tunnel connection lost: connection closed while reading from IP connection: "}),
    [](const auto& info) { return std::string(info.param.name); });

// An edge that dies without a word while the tunnel carries traffic: the
// relay in front of it drops everything both ways. The loop hears of it from
// the silence check, long before QUIC's idle time-out, and reconnects (over a
// new flow, as to a live edge).
TEST(MaintainTunnel, AnEdgeThatFallsSilentIsLeftAndTheLoopReconnects) {
  EcPrivateKey device = *EcPrivateKey::generate(), endpointKey = *EcPrivateKey::generate();
  edge::EdgeOptions o;
  o.key = endpointKey;
  auto e = edge::Edge::start(o);
  ASSERT_TRUE(e) << e.error().message();
  // The loop dials the relay rather than the edge, so silenceFlows can cut traffic both ways
  // without the edge closing anything.
  testing::UdpRelay relay(SocketAddress{*IpAddress::parse("127.0.0.1"), (*e)->udpPort()});
  Loop loop;
  TlsConfig tls = *PrepareTlsConfig(*GenerateCert(device, *device.publicKey()), device, "", *endpointKey.publicKey());
  EndpointAddr endpoint{EndpointAddr::Network::Udp, relay.address().ip, relay.address().port};
  // The lambda captures tls and endpoint by reference. loop is declared after them and is
  // destroyed first, so ~Loop joins the thread before they go away.
  loop.cfg.Connect = [&](std::stop_token stop) {
    QuicConfig quic = DefaultQuicConfig(300ms, 0);
    // A 400ms silence limit lets the loss be detected well inside the 1500ms bound checked below.
    quic.peerSilenceLimit = 400ms;
    return ConnectTunnel(stop, tls, quic, service::kConnectURI, endpoint, false);
  };
  loop.start();
  ASSERT_TRUE(loop.waitConnects(1)) << loop.log.all();
  loop.device->inject(ipv4(1));
  ASSERT_TRUE(loop.device->waitWritten(1, 3s)) << loop.log.all();

  relay.silenceFlows();
  auto start = std::chrono::steady_clock::now();
  // Traffic must keep flowing so packets are awaiting an answer while the edge is silent. At most
  // 98 packets are sent, 20ms apart, stopping as soon as the loss is logged.
  for (uint8_t tag = 2; tag < 100 && !loop.log.has("Tunnel connection lost"); ++tag) {
    loop.device->inject(ipv4(tag));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(loop.log.has("peer fell silent while our packets awaited its answer. Reconnecting...")) << loop.log.all();
  ASSERT_TRUE(loop.waitConnects(2)) << loop.log.all();
  // The reconnect shows up at the relay as a second flow.
  EXPECT_EQ(relay.flows(), 2u);
  // Checked before stop, so the second connection has no disconnect yet.
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
  ASSERT_TRUE(loop.stop());
}

TEST(SleepCtx, ReturnsTheCancellationOnlyWhenStopped) {
  std::stop_source live, ended;
  ended.request_stop();
  // A live token lets the sleep finish normally, even for a negative duration. An already stopped
  // token fails with "context canceled" even for 0s, and a stop from another thread cuts the 30s
  // sleep short.
  EXPECT_TRUE(sleepCtx(live.get_token(), 1ms).ok());
  EXPECT_TRUE(sleepCtx(live.get_token(), -1s).ok());
  EXPECT_EQ(sleepCtx(ended.get_token(), 0s).error().message(), "context canceled");
  auto before = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    live.request_stop();
  });
  EXPECT_FALSE(sleepCtx(live.get_token(), 30s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  stopper.join();
}

}  // namespace
}  // namespace ostrel::engine
