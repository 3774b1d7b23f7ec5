// HTTP/3 framing and the client transport: the frame reader and SETTINGS
// rules on crafted bytes, then the extended CONNECT against the test edge
// over loopback UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/http3/connect_tunnel_http3.h"
#include "engine/http3/http3_client.h"
#include "engine/http3/http3_connection.h"
#include "engine/quic/quic_errors.h"
#include "engine/tls/tls_config.h"
#include "tests/peers/edge/edge.h"
#include "tests/peers/h3peer/test_identity.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;

// Views the characters of s as bytes without copying, so the span is valid only while s lives and
// is unchanged.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Builds one encoded HTTP/3 frame through the same appendFrame the engine uses, so the tests write
// frames exactly as the engine would send them.
std::string frame(uint64_t type, const std::string& payload) {
  std::string out;
  appendFrame(out, type, payload);
  return out;
}

// Concatenates the variable-length integer encodings of the values in order, for SETTINGS
// payloads, GOAWAY ids and stream-type prefixes.
std::string varints(std::initializer_list<uint64_t> values) {
  std::string out;
  for (uint64_t v : values) appendVarint(out, v);
  return out;
}

// Records what a frame reader hands over.
struct RecordingSink : Http3FrameReader::Sink {
  // Keeps each whole frame the reader hands over with its type and payload; only frames not
  // delivered through onData arrive here.
  Result<void> onFrame(uint64_t type, std::span<const uint8_t> payload) override {
    frames.emplace_back(type, std::string(payload.begin(), payload.end()));
    return {};
  }
  // DATA payloads arrive as pieces, which are appended so the test can compare the joined body
  // whatever the piece sizes were.
  Result<void> onData(std::span<const uint8_t> piece) override {
    data.append(piece.begin(), piece.end());
    return {};
  }
  std::vector<std::pair<uint64_t, std::string>> frames;
  std::string data;
};

// Whatever the cut size, the reader must deliver the same result: HEADERS and GOAWAY as whole
// frames, the payloads of both non-empty DATA frames joined, the reserved 0x21 frame skipped, and
// the empty DATA frame adding nothing.
TEST(Http3FrameReaderTest, SameFramesWhateverTheSplitAndUnknownFramesSkipped) {
  std::string stream = frame(kH3FrameHeaders, "block") + frame(0x21, std::string(300, 'g')) +
                       frame(kH3FrameData, "capsule-bytes") + frame(kH3FrameData, "") +
                       frame(kH3FrameGoaway, varints({8})) + frame(kH3FrameData, std::string(20000, 'd'));
  // A cut of 1 splits every varint and header across feeds, 1000 splits the 20000-byte DATA
  // payload into many pieces, and stream.size() feeds everything at once.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}, stream.size()}) {
    SCOPED_TRACE(cut);
    Http3FrameReader reader;
    RecordingSink sink;
    for (size_t at = 0; at < stream.size(); at += cut)
      ASSERT_TRUE(reader.feed(bytes(stream.substr(at, cut)), sink));
    // After the last piece the reader must sit between frames, with nothing half read.
    EXPECT_TRUE(reader.atBoundary());
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0], std::make_pair(kH3FrameHeaders, std::string("block")));
    EXPECT_EQ(sink.frames[1], std::make_pair(kH3FrameGoaway, varints({8})));
    EXPECT_EQ(sink.data, "capsule-bytes" + std::string(20000, 'd'));
  }
}

TEST(Http3FrameReaderTest, RefusesOversizedHeadersAndStopsMidFrame) {
  Http3FrameReader reader;
  RecordingSink sink;
  // Only the frame header is fed, declaring a HEADERS payload one byte over the limit, so the
  // reader has to refuse on the declared length before any payload bytes arrive.
  std::string big = varints({kH3FrameHeaders, Http3FrameReader::kMaxFramePayload + 1});
  auto r = reader.feed(bytes(big), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kH3ExcessiveLoad);
  Http3FrameReader partial;
  // The first four bytes of a DATA frame end before its payload does, so the feed succeeds but
  // leaves the reader inside the frame.
  ASSERT_TRUE(partial.feed(bytes(frame(kH3FrameData, "abcdef").substr(0, 4)), sink));
  EXPECT_FALSE(partial.atBoundary());
}

TEST(Http3SettingsTest, ParseRules) {
  struct Case {
    std::string payload;
    int error;  // 0: parses
  } cases[] = {
      {varints({kH3SettingH3Datagram, 1, kH3SettingTunnelExtra, 1, 0x1f * 7 + 0x21, 99}), 0},
      {varints({kH3SettingH3Datagram, 2}), kH3SettingsError},
      {varints({kH3SettingH3Datagram, 1, kH3SettingH3Datagram, 1}), kH3SettingsError},
      {varints({0x04, 100}), kH3SettingsError},  // an HTTP/2 setting
      {varints({kH3SettingH3Datagram}), kH3FrameError},
  };
  // A parse that succeeds maps to 0 and a failure to its error code. The cases are a valid set
  // with a reserved identifier, a datagram value other than 0 or 1, a repeated identifier, a
  // forbidden HTTP/2 identifier, and an identifier with no value.
  for (auto& c : cases) {
    auto s = parseSettings(bytes(c.payload));
    EXPECT_EQ(s ? 0 : s.error().code(), c.error);
  }
  // The reserved identifier from the first case is kept and readable, not dropped during parsing.
  auto s = parseSettings(bytes(cases[0].payload));
  EXPECT_TRUE(s->datagrams());
  EXPECT_EQ(s->get(0x1f * 7 + 0x21), 99u);
}

TEST(QpackTest, RoundTripLowersNamesAndRefusesDynamicReferences) {
  QpackEncoder enc;
  QpackDecoder dec;
  HeaderList h{{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {"Capsule-Protocol", "?1"}, {"X-Extra", "v"}};
  // Stream 0 and a block with no dynamic-table references; the decoder should return the pairs in
  // order with only the names lowered.
  auto block = enc.encode(0, h);
  ASSERT_TRUE(block);
  auto back = dec.decode(0, bytes(*block));
  ASSERT_TRUE(back) << back.error().message();
  HeaderList lowered{{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {"capsule-protocol", "?1"}, {"x-extra", "v"}};
  EXPECT_EQ(*back, lowered);
  // Required insert count 1: a dynamic table we never allowed.
  auto bad = dec.decode(4, bytes(std::string("\x02\x00\x80", 3)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kQpackDecompressionFailed);
}

// Control-stream rules, fed as raw stream bytes to a connection whose session
// never goes on the wire.
class ControlStreamTest : public ::testing::Test, public Http3Connection::Owner {
 protected:
  // Builds a fresh client-role connection over a session that is never driven. Tests call SetUp
  // again to discard all control-stream state between cases. The peer check accepts anything,
  // because no handshake takes place.
  void SetUp() override {
    QuicTlsConfig tls;
    tls.verifyPeer = [](gnutls_session_t) -> Result<void> { return {}; };
    SocketAddress a{IpAddress::parse("127.0.0.1").value(), 1}, b{IpAddress::parse("127.0.0.1").value(), 2};
    session_ = QuicSession::connect(QuicConfig{}, tls, a, b, handler_).value();
    // The false argument gives this connection the client role, so the peer's unidirectional
    // streams are numbered 3, 7, 11 and its control stream is expected among them.
    h3_ = std::make_unique<Http3Connection>(*session_, false, Http3Settings{}, *this);
  }
  // Hands bytes to the connection as if they had arrived on the given stream, with fin marking the
  // end of the stream.
  Result<void> feed(int64_t stream, const std::string& data, bool fin = false) {
    return h3_->onStreamData(stream, bytes(data), fin);
  }
  void onSettings(const Http3Settings& s) override { settings_ = s; }
  void onGoaway(uint64_t id) override { goaway_ = id; }
  // Requests are not under test here, so headers and data are accepted and dropped.
  Result<void> onHeaders(int64_t, HeaderList) override { return {}; }
  Result<void> onData(int64_t, std::span<const uint8_t>) override { return {}; }

  // The session needs a handler, but in these tests stream bytes reach the connection only through
  // feed, so the handler ignores them.
  struct NoHandler : QuicSessionHandler {
    Result<void> onStreamData(int64_t, std::span<const uint8_t>, bool) override { return {}; }
  } handler_;
  std::unique_ptr<QuicSession> session_;
  std::unique_ptr<Http3Connection> h3_;
  std::optional<Http3Settings> settings_;
  std::optional<uint64_t> goaway_;
};

TEST_F(ControlStreamTest, SettingsFirstThenGoawayAndUnknownStreamsTolerated) {
  // Server-initiated unidirectional streams: 3, 7, 11, ...
  ASSERT_TRUE(feed(7, varints({0x1f * 3 + 0x21}) + "whatever"));  // unknown type
  // A QPACK encoder stream with instructions must be accepted even though no dynamic table was
  // allowed.
  ASSERT_TRUE(feed(11, varints({kH3StreamQpackEncoder}) + std::string("\x3f\xe1\x1f", 3)));
  std::string control = varints({kH3StreamControl}) +
                        frame(kH3FrameSettings, varints({kH3SettingH3Datagram, 1, 0x276, 1})) +
                        frame(0x21, "reserved") + frame(kH3FrameGoaway, varints({4}));
  // The control stream is fed in two pieces, first only its type byte, so the connection must keep
  // its state between feeds.
  ASSERT_TRUE(feed(3, control.substr(0, 1)));
  ASSERT_TRUE(feed(3, control.substr(1)));
  // The SETTINGS frame, read after the reserved 0x21 frame has been skipped, reaches the owner and
  // enables datagrams.
  ASSERT_TRUE(settings_);
  EXPECT_TRUE(settings_->datagrams());
  EXPECT_EQ(goaway_, 4u);
}

// Each case is fed on stream 3 to a fresh connection, and it must fail with the code given in the
// case.
TEST_F(ControlStreamTest, ViolationsCarryTheirErrorCodes) {
  struct Case {
    const char* what;
    std::string bytes;
    bool fin;
    int code;
  } cases[] = {
      {"no SETTINGS first", varints({kH3StreamControl}) + frame(kH3FrameGoaway, varints({0})), false, kH3MissingSettings},
      {"two SETTINGS",
       varints({kH3StreamControl}) + frame(kH3FrameSettings, "") + frame(kH3FrameSettings, ""), false,
       kH3FrameUnexpected},
      {"DATA on control", varints({kH3StreamControl}) + frame(kH3FrameSettings, "") + frame(kH3FrameData, "x"), false,
       kH3FrameUnexpected},
      {"control closed", varints({kH3StreamControl}) + frame(kH3FrameSettings, ""), true, kH3ClosedCriticalStream},
      {"push stream", varints({kH3StreamPush, 0}), false, kH3IdError},
      {"unknown frame before SETTINGS",
       varints({kH3StreamControl}) + frame(0x21, "") + frame(kH3FrameSettings, ""), false, kH3MissingSettings},
      {"GOAWAY id grows",
       varints({kH3StreamControl}) + frame(kH3FrameSettings, "") + frame(kH3FrameGoaway, varints({4})) +
           frame(kH3FrameGoaway, varints({8})),
       false, kH3IdError},
      {"GOAWAY names no request stream",
       varints({kH3StreamControl}) + frame(kH3FrameSettings, "") + frame(kH3FrameGoaway, varints({2})), false,
       kH3IdError},
  };
  for (auto& c : cases) {
    // A new connection for each case, so earlier state such as a control stream already seen
    // cannot change the result.
    SetUp();
    auto r = feed(3, c.bytes, c.fin);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
  }
  SetUp();
  // A second stream announcing the control type, after a valid one, must be refused as a second
  // control stream.
  ASSERT_TRUE(feed(3, varints({kH3StreamControl}) + frame(kH3FrameSettings, "")));
  auto second = feed(7, varints({kH3StreamControl}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), kH3StreamCreationError);
}

TEST_F(ControlStreamTest, ControlAndQpackStreamsAreOneOfEachAndStayOpen) {
  const std::string control = varints({kH3StreamControl}) + frame(kH3FrameSettings, "");
  // A GOAWAY may repeat with the same or a lower id.
  ASSERT_TRUE(feed(3, control + frame(kH3FrameGoaway, varints({8})) + frame(kH3FrameGoaway, varints({8})) +
                          frame(kH3FrameGoaway, varints({4}))));
  EXPECT_EQ(goaway_, 4u);
  for (uint64_t type : {kH3StreamQpackEncoder, kH3StreamQpackDecoder}) {
    SCOPED_TRACE(type);
    SetUp();
    // The first QPACK stream of a type is accepted, a second of the same type is refused, and
    // ending one with fin counts as closing a critical stream.
    ASSERT_TRUE(feed(7, varints({type})));
    auto second = feed(11, varints({type}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), kH3StreamCreationError);
    SetUp();
    auto closed = feed(7, varints({type}), true);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), kH3ClosedCriticalStream);
  }
  // A reset of a critical stream closes the connection; a request stream's
  // reset does not.
  for (int64_t stream : {int64_t{3}, int64_t{7}}) {
    SetUp();
    ASSERT_TRUE(feed(3, control));
    ASSERT_TRUE(feed(7, varints({kH3StreamQpackEncoder})));
    h3_->onStreamReset(0, kH3RequestCancelled);
    EXPECT_FALSE(session_->error()) << stream;
    h3_->onStreamReset(stream, kH3NoError);
    ASSERT_TRUE(session_->error()) << stream;
    EXPECT_EQ(session_->error()->message(), "Application error 0x104 (local): critical stream closed");
  }
}

// The QUIC layer gives the peer a new stream for every one that ends, so
// whatever a stream left behind must go when it is reset or ended.
TEST_F(ControlStreamTest, StreamsThatEndOrAreResetAreForgotten) {
  const std::string control = varints({kH3StreamControl}) + frame(kH3FrameSettings, "");
  struct Case {
    const char* what;
    // With the server role the peer is a client, so its control stream is 2 and its requests start
    // at 0, instead of 3 for a client-role connection.
    bool server;    // our role; the peer's streams are numbered for the other
    int64_t first;  // the peer's first stream of the kind
    std::string bytes;
    bool fin;  // ended, or else reset
  } cases[] = {
      {"unknown type, reset", false, 7, varints({0x21}) + "x", false},
      {"type not complete yet, reset", false, 7, "\x40", false},
      {"unknown type, ended", false, 7, varints({0x21}) + "x", true},
      {"request inside a frame, reset", true, 0, varints({kH3FrameHeaders, 10}) + "abc", false},
      {"request inside a frame, ended", true, 0, varints({kH3FrameHeaders, 10}) + "abc", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The server cases replace the connection made by SetUp with one in the server role, over the
    // same session.
    if (c.server) h3_ = std::make_unique<Http3Connection>(*session_, true, Http3Settings{}, *this);
    ASSERT_TRUE(feed(c.server ? 2 : 3, control));
    // A thousand streams of the same kind, one after another, each with the bytes of the case and
    // then ended or reset. Anything kept for them would show up in the count below.
    for (int64_t i = 0; i < 1000; ++i) {
      // Streams of one kind and one initiator are four ids apart, so the ids run from the case's
      // first id upward: 7, 11, 15 or 0, 4, 8.
      int64_t id = c.first + 4 * i;
      ASSERT_TRUE(feed(id, c.bytes, c.fin));
      if (!c.fin) h3_->onStreamReset(id, kH3RequestCancelled);
    }
    // After all of them only the peer's control stream is kept, and no rule broken along the way
    // put an error on the session.
    EXPECT_EQ(h3_->streamsKept(), 1u);  // the peer's control stream
    EXPECT_FALSE(session_->error());
  }
}

// The client transport against both HTTP/3 sides of the edge.
class Http3ClientTest : public ::testing::TestWithParam<edge::Http3Side> {
 protected:
  // Each test gets a new endpoint key. The edge serves with it, and dial pins its public key.
  void SetUp() override { endpointKey_ = *EcPrivateKey::generate(); }
  // Starts the edge with this test's key, the chosen fault and the HTTP/3 side under test, failing
  // the test if the edge will not start.
  void startEdge(edge::Fault fault = edge::Fault::None) {
    edge::EdgeOptions o;
    o.key = endpointKey_;
    o.fault = fault;
    o.http3 = GetParam();
    auto e = edge::Edge::start(o);
    ASSERT_TRUE(e) << e.error().message();
    edge_ = std::move(e.value());
  }
  // Dials the edge over loopback UDP, offering the client identity's credentials and accepting
  // only a peer that presents the pinned endpoint public key.
  Result<std::shared_ptr<Http3ClientTransport>> dial() {
    QuicTlsConfig tls;
    tls.credentials = client_.credentials;
    tls.verifyPeer = [pinned = *endpointKey_.publicKey()](gnutls_session_t s) { return checkPeerKey(s, pinned); };
    SocketAddress to{IpAddress::parse("127.0.0.1").value(), edge_->udpPort()};
    return Http3ClientTransport::dial(to, DefaultQuicConfig(0s, 0), tls, clientSettings(), {});
  }
  // Extended CONNECT for connect-ip. Every name is already lowercase, so the request the edge
  // decodes can be compared with this list as it is.
  static HeaderList connectRequest() {
    return {{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {":scheme", "https"},
            {":authority", "edge.test"}, {":path", "/"}, {"capsule-protocol", "?1"}};
  }
  // A three-second deadline for the waits, long enough for loopback and short enough that a hang
  // fails the test.
  static auto soon() { return std::chrono::steady_clock::now() + 3s; }

  EcPrivateKey endpointKey_;
  testing::TestIdentity client_ = testing::makeIdentity();
  std::unique_ptr<edge::Edge> edge_;
};

TEST_P(Http3ClientTest, ExtendedConnectIsAnsweredAndDatagramsCarryTheQuarterStreamId) {
  startEdge();
  auto t = dial();
  ASSERT_TRUE(t) << t.error().message();
  auto settings = (*t)->waitSettings({}, soon());
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(settings->datagrams());
  // The edge must allow extended CONNECT, or the request below would not be valid.
  EXPECT_EQ(settings->get(kH3SettingEnableConnectProtocol), 1u);
  (*t)->sendRequest(connectRequest());
  auto response = (*t)->waitResponse({}, soon());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // The edge decoded exactly the request that was sent, in order.
  EXPECT_EQ(edge_->stats().lastRequest, connectRequest());

  // Context id 0 and an IPv4 header with nothing behind it.
  std::string datagram("\x00\x45\x00\x00\x14\x00\x00\x00\x00\x40\x11\x00\x00\xac\x10\x00\x02\xc0\x00\x02\x01", 21);
  // The transport puts the request's quarter stream id in front of the datagram. The reply must
  // come back with the same size, so that prefix is stripped on receipt.
  ASSERT_TRUE((*t)->sendDatagram(bytes(datagram)));
  auto echoed = (*t)->received().next();  // the edge's reply: addresses swapped
  ASSERT_TRUE(echoed) << echoed.error().message();
  ASSERT_EQ(echoed->size(), datagram.size());
  // The first byte of the reply is the context id 0.
  EXPECT_EQ(echoed->front(), 0);
  // Four bytes at 13 in the reply must equal four bytes at 17 in the datagram sent, which matches
  // the edge swapping the addresses when it answers.
  EXPECT_EQ(std::string(echoed->begin() + 13, echoed->begin() + 17), datagram.substr(17, 4));
  EXPECT_GT((*t)->maxDatagramPayload(), 1000u);
}

TEST_P(Http3ClientTest, SettingsWithoutDatagramsAreReported) {
  startEdge(edge::Fault::NoH3Datagram);
  auto t = dial();
  ASSERT_TRUE(t) << t.error().message();
  auto settings = (*t)->waitSettings({}, soon());
  ASSERT_TRUE(settings);
  // The missing datagram support is reported in the settings rather than failing the wait.
  EXPECT_FALSE(settings->datagrams());
}

TEST_P(Http3ClientTest, ResponseWaitEndsWithTheCloseOrTheDeadline) {
  startEdge(edge::Fault::ProtocolViolationOnce);
  auto t = dial();
  ASSERT_TRUE(t) << t.error().message();
  // A response wait with no request sent has nothing to end it but the deadline, so it fails with
  // the QUIC timeout code.
  auto early = (*t)->waitResponse({}, std::chrono::steady_clock::now() + 50ms);  // nothing was asked yet
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), kQuicTimeout);
  (*t)->sendRequest(connectRequest());
  // The edge closes the connection instead of answering, and the wait ends with that close error,
  // well before the deadline.
  auto response = (*t)->waitResponse({}, soon());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "PROTOCOL_VIOLATION (remote): edge turned the connection away");
}

TEST_P(Http3ClientTest, CloseSendsTheApplicationErrorAndEndsTheQueues) {
  startEdge();
  auto t = dial();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->waitSettings({}, soon()));
  (*t)->close(0, "connect-ip dial failed");
  EXPECT_FALSE((*t)->received().next());
  EXPECT_FALSE((*t)->sendDatagram(bytes("x")));
  // Polls for up to about a second until the edge has recorded the close it received.
  for (int i = 0; i < 100 && edge_->stats().lastQuicClose.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(edge_->stats().lastQuicClose, "Application error 0x0 (remote): connect-ip dial failed");
}

// Runs every case against the engine's HTTP/3 side and the nghttp3 side of the edge, with each
// side named in the test name.
INSTANTIATE_TEST_SUITE_P(EdgeSides, Http3ClientTest, ::testing::Values(edge::Http3Side::Engine, edge::Http3Side::Nghttp3),
                         [](const auto& info) { return info.param == edge::Http3Side::Engine ? "Engine" : "Nghttp3"; });

}  // namespace
}  // namespace ostrel::engine
