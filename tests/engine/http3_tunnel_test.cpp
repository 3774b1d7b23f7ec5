// CONNECT-IP over HTTP/3 against the local test edge over real UDP and QUIC:
// the answer codes, the retry of a PROTOCOL_VIOLATION, access denied and the
// login message, SETTINGS without H3_DATAGRAM, packets both ways, ICMP for
// packets too large for a datagram, and the datagrams a reader must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/connectip/packet.h"
#include "engine/http3/connect_tunnel_http3.h"
#include "engine/http3/http3_ip_connection.h"
#include "engine/tls/identity.h"
#include "tests/e2e/tunnel/engine_log_capture.h"
#include "tests/engine/read_within.h"
#include "tests/peers/edge/edge.h"
#include "tests/peers/edge/edge_packets.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using connectip::IpConnection;
using edge::Edge;
using edge::Fault;

// The request URI; the edge is reached through udpOf, not by resolving this name.
constexpr const char* kUri = "https://edge.test";
const HeaderList kHeaders = {{"User-Agent", ""}};

// IPv4/UDP from the device address to 192.0.2.1, don't-fragment set, n bytes
// in all.
Bytes udpPacket(size_t n, uint8_t mark) {
  // Fills n bytes with mark, then overwrites the first 20 with the header. The total length goes
  // in big-endian, so n must fit 16 bits: n=1000 gives bytes 0x03 and 0xE8.
  Bytes p(n, mark);
  Bytes head = {0x45, 0, uint8_t(n >> 8), uint8_t(n), 0, 0, 0x40, 0, 64, 17, 0, 0, 172, 16, 0, 2, 192, 0, 2, 1};
  std::copy(head.begin(), head.end(), p.begin());
  // The checksum field in the table is zero, so the checksum taken over the first 20 bytes can
  // then be stored in bytes 10 and 11.
  uint16_t sum = connectip::internetChecksum(std::span(p).first(20));
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  return p;
}

Result<std::span<const uint8_t>> send(IpConnection& c, const Bytes& packet) {
  // The packet is copied one byte into a larger buffer, and writePacket is passed the buffer, 1
  // and the packet size. An empty result means the packet went out; a non-empty one is a packet
  // given back in its place, such as the ICMP answer tested below.
  Bytes buf(1 + packet.size());
  std::copy(packet.begin(), packet.end(), buf.begin() + 1);
  return c.writePacket(buf, 1, packet.size());
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using testing::readWithin;

// Every case runs against both HTTP/3 sides of the edge: the one built on the
// engine's own HTTP/3 code and nghttp3's, which shares none of it.
class Http3TunnelTest : public ::testing::TestWithParam<edge::Http3Side> {
 protected:
  // A device key with a certificate made for it, and an endpoint key whose public key the TLS
  // config pins. Only the key is pinned, which is why a dial to an edge with an expired
  // certificate still succeeds.
  void SetUp() override {
    device_ = *EcPrivateKey::generate();
    endpointKey_ = *EcPrivateKey::generate();
    tls_ = *PrepareTlsConfig(*GenerateCert(device_, *device_.publicKey()), device_, "", *endpointKey_.publicKey());
  }
  // Tests that set answerHeader_ or maxDatagramFrameSize_ must do so before calling this, because
  // the edge reads them only at start.
  std::unique_ptr<Edge> startEdge(Fault fault = Fault::None) {
    edge::EdgeOptions o;
    o.key = endpointKey_;
    o.fault = fault;
    o.http3 = GetParam();
    o.answerHeader = answerHeader_;
    o.maxDatagramFrameSize = maxDatagramFrameSize_;
    auto e = Edge::start(o);
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  static EndpointAddr udpOf(const Edge& e) {
    return EndpointAddr{EndpointAddr::Network::Udp, *IpAddress::parse("127.0.0.1"), e.udpPort()};
  }
  // A packetSize of 0 passes the DefaultQuicConfig default. Tests pass 1280 to limit the datagram
  // size.
  Result<Http3Tunnel> connect(const Edge& e, uint16_t packetSize = 0) {
    return connectTunnelOverHTTP3({}, tls_, DefaultQuicConfig(15s, packetSize), kUri, kHeaders, udpOf(e));
  }
  // What the edge saw last, once its connection has ended.
  static std::string lastClose(const Edge& e) {
    // Polls for up to about two seconds, since the edge records a close only after its connection
    // has ended.
    for (int i = 0; i < 200 && e.stats().lastQuicClose.empty(); ++i) std::this_thread::sleep_for(10ms);
    return e.stats().lastQuicClose;
  }

  EcPrivateKey device_, endpointKey_;
  TlsConfig tls_;
  std::pair<std::string, std::string> answerHeader_ = {"content-length", "0"};
  uint64_t maxDatagramFrameSize_ = kQuicMaxRecvUdpPayload;
};

TEST_P(Http3TunnelTest, AnsweredTunnelCarriesPacketsBothWaysAndTakesTheCapsules) {
  auto e = startEdge();
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->response.status(), "200 OK");
  EXPECT_EQ(t->response.header("capsule-protocol"), "?1");
  EXPECT_EQ(e->stats().lastRequestError, "");
  EXPECT_EQ(e->stats().lastRequest[1], (edge::Headers::value_type{":protocol", "cf-connect-ip"}));

  // Sizes from small up to 1200 bytes. Each must go out as a datagram with nothing given back, and
  // come back as the edge's echo.
  for (size_t n : {size_t{40}, size_t{1000}, size_t{1200}}) {
    Bytes out = udpPacket(n, uint8_t(n));
    auto sent = send(*t->connection, out);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(sent->empty());
    auto in = t->connection->readPacket();
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(Bytes(in->begin(), in->end()), edge::echoReply(out));
  }
  auto* h3 = dynamic_cast<Http3IpConnection*>(t->connection.get());
  ASSERT_NE(h3, nullptr);
  std::vector<connectip::AssignedAddress> assigned;
  // The address assignment may arrive after the first packets, so it is polled for up to about
  // half a second.
  for (int i = 0; i < 100 && assigned.empty(); ++i, std::this_thread::sleep_for(5ms)) assigned = h3->assignment().addresses();
  EXPECT_EQ(assigned, edge::EdgeOptions{}.assign);
  // The edge counted exactly the three packets sent.
  EXPECT_EQ(e->stats().packetsIn, 3u);
}

TEST_P(Http3TunnelTest, AnswersOtherThan2xxFailTheDialAndCloseItWithApplicationErrorZero) {
  auto ok = startEdge(Fault::NoContent);
  auto t = connect(*ok);
  ASSERT_TRUE(t) << t.error().message();  // a 2xx: the loop, not the dial, refuses what is not 200
  EXPECT_EQ(t->response.status(), "204 No Content");

  auto forbidden = startEdge(Fault::Forbidden);
  // A 403 ends the dial on the first connection, with no retry, and the client closes it with
  // application error 0.
  auto refused = connect(*forbidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to dial connect-ip: connect-ip: server responded with 403");
  EXPECT_EQ(forbidden->stats().connections, 1);
  EXPECT_EQ(lastClose(*forbidden), "Application error 0x0 (remote): connect-ip dial failed");
}

TEST_P(Http3TunnelTest, ProtocolViolationIsRetriedOnceAtOnce) {
  auto once = startEdge(Fault::ProtocolViolationOnce);
  auto t = connect(*once);
  ASSERT_TRUE(t) << t.error().message();
  // The first connection is turned away with PROTOCOL_VIOLATION, and the retry on a second
  // connection succeeds.
  EXPECT_EQ(once->stats().connections, 2);

  auto twice = startEdge(Fault::ProtocolViolationTwice);
  auto start = std::chrono::steady_clock::now();
  // When the second connection is turned away as well there is no third attempt. The whole dial
  // takes under two seconds, so the retry is not delayed.
  auto failed = connect(*twice);
  ASSERT_FALSE(failed);
  const std::string& m = failed.error().message();
  EXPECT_TRUE(m.starts_with("failed to dial connect-ip: connect-ip: failed to read response: ")) << m;
  EXPECT_TRUE(contains(m, "PROTOCOL_VIOLATION (remote)")) << m;
  // The cause kept inside the dial error is still classed as retryable; only the count of attempts
  // ended the dial.
  EXPECT_TRUE(isRetryableHTTP3ConnectFailure(*failed.error().cause()));
  EXPECT_EQ(twice->stats().connections, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_P(Http3TunnelTest, AccessDeniedGivesTheLoginMessageWithoutRetry) {
  for (Fault f : {Fault::AccessDenied, Fault::AccessDeniedInHandshake}) {
    auto e = startEdge(f);
    auto t = connect(*e);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), connectip::kLoginFailedMessage);
    // The request never reached the edge in either case.
    EXPECT_EQ(e->stats().lastRequest.size(), 0u);
    if (f == Fault::AccessDenied) {
      EXPECT_EQ(e->stats().connections, 1);  // one handshake: no second attempt
    }
  }
}

TEST_P(Http3TunnelTest, DialFailsWithoutH3DatagramAndWithTheWrongKeyOrEndpoint) {
  auto e = startEdge(Fault::NoH3Datagram);
  auto t = connect(*e);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "failed to dial connect-ip: connect-ip: server didn't enable HTTP/3 datagram support");
  EXPECT_EQ(lastClose(*e), "Application error 0x0 (remote): connect-ip dial failed");

  auto other = startEdge(Fault::OtherKey);
  auto wrongKey = connect(*other);
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(contains(wrongKey.error().message(), "x509: no valid chains built: remote endpoint has a different "
                                                   "public key than what we trust in config.json"))
      << wrongKey.error().message();
  EXPECT_EQ(lastClose(*other), "CRYPTO_ERROR 0x12a (remote): tls: bad certificate");

  auto expired = startEdge(Fault::ExpiredCert);
  // Only the public key is pinned, so the dial succeeds even though the certificate has expired.
  EXPECT_TRUE(connect(*expired));

  EndpointAddr tcp = udpOf(*expired);
  tcp.network = EndpointAddr::Network::Tcp;
  // A TCP endpoint is refused before any dial, with its own message.
  auto noUdp = connectTunnelOverHTTP3({}, tls_, DefaultQuicConfig(15s, 0), kUri, kHeaders, tcp);
  ASSERT_FALSE(noUdp);
  EXPECT_EQ(noUdp.error().message(), "missing HTTP/3 UDP endpoint");
}

TEST_P(Http3TunnelTest, PacketTooLargeForADatagramIsAnsweredWithIcmp) {
  auto e = startEdge();
  // A 1280-byte packet size leaves too little datagram space for a 1280-byte IP packet, so sending
  // one must return an ICMP answer instead of sending it.
  auto t = connect(*e, 1280);
  ASSERT_TRUE(t) << t.error().message();
  Bytes big = udpPacket(1280, 7);
  auto answer = send(*t->connection, big);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_FALSE(answer->empty());
  Bytes icmp(answer->begin(), answer->end());
  EXPECT_EQ(icmp[9], 1);    // ICMP
  EXPECT_EQ(icmp[20], 3);   // destination unreachable
  EXPECT_EQ(icmp[21], 4);   // fragmentation needed
  // A fragmentation-needed message carries the usable MTU in bytes 6 and 7 of the ICMP header,
  // which sit at 26 and 27 after the 20-byte IP header.
  size_t mtu = size_t(icmp[26]) << 8 | icmp[27];
  EXPECT_GT(mtu, 1180u);
  EXPECT_LT(mtu, 1280u);
  EXPECT_EQ(Bytes(icmp.begin() + 12, icmp.begin() + 16), (Bytes{192, 0, 2, 1}));  // from the destination

  // A packet of exactly the reported MTU must fit, so the reported value is the real limit and not
  // merely an estimate below it.
  Bytes fits = udpPacket(mtu, 8);
  auto sent = send(*t->connection, fits);
  ASSERT_TRUE(sent && sent->empty());
  auto back = t->connection->readPacket();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), mtu);
  // Only the packet that fit reached the edge; the oversized one was answered locally.
  EXPECT_EQ(e->stats().packetsIn, 1u);
}

// A peer whose DATAGRAM frame limit rules out 1280-byte packets (1220, as an
// independent HTTP/3 server announces) is not waited for: path-MTU discovery
// cannot lift that limit, so the dial says so and goes on at once.
TEST_P(Http3TunnelTest, APeerWhoseDatagramLimitRulesOutFullSizePacketsIsNotWaitedFor) {
  // Set before startEdge so the edge announces this DATAGRAM frame limit.
  maxDatagramFrameSize_ = 1220;
  auto e = startEdge();
  testing::EngineLogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto t = connect(*e);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(t) << t.error().message();
  // The dial must finish well within the one-second wait, showing it did not wait for path-MTU
  // discovery.
  EXPECT_LT(took, 800ms);  // the wait for path-MTU discovery is a second
  EXPECT_TRUE(log.has("Path MTU too small for 1280-byte packets: datagrams carry IP packets of at most 1215 bytes"))
      << log.all();
  // 1215 is the limit of 1220 less the 5 bytes that the log message shows go in front of the IP
  // packet. A packet of that size must get through and come back whole.
  Bytes largest = udpPacket(1215, 3);
  ASSERT_TRUE(send(*t->connection, largest));
  auto back = readWithin(*t->connection);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), 1215u);
}

TEST_P(Http3TunnelTest, MalformedDatagramIsAReadErrorAndUnknownContextsAreSkipped) {
  auto e = startEdge(Fault::MalformedDatagram);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  auto bad = t->connection->readPacket();
  ASSERT_FALSE(bad);
  // A malformed datagram fails one read with kBadPacket, but the connection stays usable, as the
  // echo that follows shows.
  EXPECT_EQ(bad.error().code(), connectip::kBadPacket);
  EXPECT_FALSE(t->connection->readErrorEndsConnection(bad.error()));
  Bytes out = udpPacket(100, 1);
  ASSERT_TRUE(send(*t->connection, out));
  auto good = t->connection->readPacket();
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(Bytes(good->begin(), good->end()), edge::echoReply(out));

  auto u = startEdge(Fault::UnknownContextDatagram);
  auto tu = connect(*u);
  ASSERT_TRUE(tu) << tu.error().message();
  ASSERT_TRUE(send(*tu->connection, out));
  // The edge sends a datagram with context 2 first. The read skips it and returns the echo instead
  // of failing.
  auto skipped = tu->connection->readPacket();  // the context-2 datagram came first
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(Bytes(skipped->begin(), skipped->end()), edge::echoReply(out));
}

TEST_P(Http3TunnelTest, StreamResetAndCloseEndTheConnectionForReadersAndWriters) {
  auto e = startEdge(Fault::ResetMidStream);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(send(*t->connection, udpPacket(60, 1)));
  auto r = t->connection->readPacket();
  ASSERT_FALSE(r);
  // A reset of the request stream ends the connection. The read fails with a closed error that
  // ends the connection, and a later write fails the same way.
  EXPECT_TRUE(connectip::isClosedError(r.error())) << r.error().message();
  EXPECT_TRUE(t->connection->readErrorEndsConnection(r.error()));
  auto w = send(*t->connection, udpPacket(60, 2));
  ASSERT_FALSE(w);
  EXPECT_TRUE(connectip::isClosedError(w.error()));

  auto e2 = startEdge();
  auto t2 = connect(*e2);
  ASSERT_TRUE(t2) << t2.error().message();
  // close is called from another thread while readPacket is blocked, and it must wake the reader
  // with a closed error.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    t2->connection->close();
  });
  auto blocked = t2->connection->readPacket();
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(connectip::isClosedError(blocked.error()));
  // The edge reports kH3NoError as application error 0x100.
  t2->transport->close(kH3NoError, "");
  EXPECT_EQ(lastClose(*e2), "Application error 0x100 (remote)");
}

TEST_P(Http3TunnelTest, AServerThatSelectsNoApplicationProtocolIsRefusedBeforeAnyRequest) {
  auto e = startEdge(Fault::NoAlpn);
  auto t = connect(*e);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "failed to dial connect-ip: CRYPTO_ERROR 0x178 (local): tls: no application protocol: "
                                 "server did not select an application protocol");
  EXPECT_EQ(lastClose(*e), "CRYPTO_ERROR 0x178 (remote): tls: no application protocol");
  // The handshake fails on ALPN, so the edge never saw a request.
  EXPECT_TRUE(e->stats().lastRequest.empty());
}

INSTANTIATE_TEST_SUITE_P(EdgeSides, Http3TunnelTest, ::testing::Values(edge::Http3Side::Engine, edge::Http3Side::Nghttp3),
                         [](const auto& info) { return info.param == edge::Http3Side::Engine ? "Engine" : "Nghttp3"; });

// What only nghttp3's side of the edge does: its bytes on the stream and in
// datagrams are made by hand, apart from the engine's codecs.
class Http3StrictPeerTest : public Http3TunnelTest {};

// Checks what the nghttp3 side recorded: the request parsed without error, and the client's
// SETTINGS include the three entries below.
TEST_P(Http3StrictPeerTest, TheRequestAndSettingsAreWhatAnIndependentPeerExpects) {
  auto e = startEdge();
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(e->stats().lastRequestError, "");
  auto settings = e->stats().lastClientSettings;
  auto has = [&](uint64_t id, uint64_t value) {
    return std::find(settings.begin(), settings.end(), std::make_pair(id, value)) != settings.end();
  };
  EXPECT_TRUE(has(0x33, 1));   // H3_DATAGRAM
  EXPECT_TRUE(has(0x276, 1));  // the service's extra entry
  EXPECT_TRUE(has(0x01, 0));   // no QPACK dynamic table
}

TEST_P(Http3StrictPeerTest, DatagramCapsulesOnTheStreamArePacketsToo) {
  auto e = startEdge(Fault::DatagramCapsules);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  // The 1280-byte packet is also carried as a capsule, and the edge sent exactly the two packets
  // back.
  for (size_t n : {size_t{40}, size_t{1280}}) {
    Bytes out = udpPacket(n, uint8_t(n));
    ASSERT_TRUE(send(*t->connection, out));
    auto in = readWithin(*t->connection);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(Bytes(in->begin(), in->end()), edge::echoReply(out));
  }
  EXPECT_EQ(e->stats().packetsOut, 2u);
}

TEST_P(Http3StrictPeerTest, AMalformedCapsuleOrAnEmptyAddressRequestAbortsTheStreamWithMessageError) {
  struct Case {
    Fault fault;
    const char* error;
  } cases[] = {{Fault::MalformedCapsule, "invalid capsule: ADDRESS_ASSIGN: invalid IP version 5"},
               {Fault::EmptyAddressRequest, "invalid capsule: ADDRESS_REQUEST: no address requested"}};
  for (const auto& c : cases) {
    auto e = startEdge(c.fault);
    auto t = connect(*e);
    ASSERT_TRUE(t) << t.error().message();
    auto r = readWithin(*t->connection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(t->connection->readErrorEndsConnection(r.error()));
    // Polls for up to about a second until the edge has seen the stream reset, which must carry
    // the message-error code.
    for (int i = 0; i < 200 && !e->stats().lastStreamReset; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(e->stats().lastStreamReset, kH3MessageError) << c.error;
  }
}

TEST_P(Http3StrictPeerTest, AnAnswerThatFramesItsBodyIsMalformed) {
  for (const char* field : {"content-length", "content-type", "transfer-encoding"}) {
    // content-length gets the value 0 and the other fields x. Each must still make the answer
    // malformed under the capsule protocol.
    answerHeader_ = {field, field == std::string("content-length") ? "0" : "x"};
    auto e = startEdge(Fault::FramedAnswer);
    auto t = connect(*e);
    ASSERT_FALSE(t) << field;
    EXPECT_EQ(t.error().message(), std::string("failed to dial connect-ip: connect-ip: malformed response: ") + field +
                                       " header field with the capsule protocol");
    EXPECT_EQ(lastClose(*e), "Application error 0x0 (remote): connect-ip dial failed");
  }
}

TEST_P(Http3StrictPeerTest, AQuarterStreamIdBeyondItsRangeClosesTheConnection) {
  auto e = startEdge(Fault::HugeQuarterStreamId);
  auto t = connect(*e);
  ASSERT_TRUE(t) << t.error().message();
  auto r = readWithin(*t->connection);
  ASSERT_FALSE(r);
  EXPECT_TRUE(connectip::isClosedError(r.error())) << r.error().message();
  // A quarter stream id out of range closes the whole connection, not just the stream, with
  // application error 0x33.
  EXPECT_EQ(lastClose(*e), "Application error 0x33 (remote): datagram quarter stream id out of range");
}

// These cases run only against the nghttp3 side.
INSTANTIATE_TEST_SUITE_P(EdgeSides, Http3StrictPeerTest, ::testing::Values(edge::Http3Side::Nghttp3),
                         [](const auto&) { return "Nghttp3"; });

TEST(Http3TunnelRetryTest, OnlyAProtocolViolationWhileTheAnswerIsAwaitedIsRetryable) {
  struct Case {
    const char* text;
    bool retry;
  } cases[] = {
      {"connect-ip: failed to read response: PROTOCOL_VIOLATION (remote): go away", true},
      {"PROTOCOL_VIOLATION (remote): go away", false},
      {"connect-ip: failed to read response: timeout: no recent network activity", false},
      {"CRYPTO_ERROR 0x131 (remote): tls: access denied", false},
  };
  // Only a PROTOCOL_VIOLATION that follows the failed-to-read-response prefix is retryable. The
  // same violation without the prefix, a timeout while waiting for the answer, and a TLS access
  // denial are not.
  for (auto& c : cases) EXPECT_EQ(isRetryableHTTP3ConnectFailure(Error(c.text)), c.retry) << c.text;
}

}  // namespace
}  // namespace ostrel::engine
