/*
 * Tests the HTTP-to-SOCKS relay at two levels: first the pure helpers that read a request head,
 * split host and port, find a request's destination, rewrite the head sent upstream, find where a
 * body or an answer ends, and build the SOCKS connect request; then a live HttpSocksRelay. In the
 * live tests the relay sits between clients (curl or raw loopback sockets) and a SOCKS server
 * (Microsocks or LocalSocksGateway), with OriginServer, KeepAliveOrigin, CountingSource or
 * EndOfStreamServer as destinations. The RelayTest fixture starts one relay per test on a port the
 * system picks. Flood tests check that head bytes, tunnel bytes and connections stay under their
 * caps while small requests are still served.
 */
#include "app/proxy/http_relay.h"

#include <gtest/gtest.h>

#include "app/proxy/http_head.h"
#include "app/proxy/socks_gateway.h"
#include "app/proxy/socks_wire.h"
#include "tests/app/nobody_flood.h"
#include "tests/app/proxy_test_peers.h"

namespace ostrel::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// ---- the head reader, pure ----

// However the reads cut the stream, the head ends at its first blank line
// and what follows is the rest; the room grows in whole steps.
TEST(HttpHead, FindsTheEndOfAHeadAcrossReads) {
  // The head is 27 bytes and the stream 35, so every chunk size from 1 to 35 is tried.
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string stream = head + "BODY\r\n\r\n";
  for (size_t step = 1; step <= stream.size(); ++step) {
    http::HeadReader reader;
    size_t fed = 0;
    // Feeding stops once the head is complete, so fed may run past the head. With step 10, chunks
    // end at 10, 20 and 30; the head ends at 27, so rest is the three bytes "BOD".
    while (!reader.complete() && fed < stream.size()) {
      reader.append(std::string_view(stream).substr(fed, step));
      // Clamps the last chunk so fed never exceeds the stream length.
      fed = std::min(fed + step, stream.size());
    }
    ASSERT_TRUE(reader.complete()) << step;
    EXPECT_EQ(reader.head(), head) << step;
    EXPECT_EQ(reader.rest(), stream.substr(head.size(), fed - head.size())) << step;
    // A head this small never needs more than the first step of room, whatever the chunking.
    EXPECT_EQ(reader.room(), http::HeadReader::kStep) << step;
  }
  http::HeadReader partial;
  // Ends in CR LF CR, one byte short of a blank line, so the head is not complete.
  partial.append("GET / HTTP/1.1\r\n\r");
  EXPECT_FALSE(partial.complete());
  // Asking for kStep more bytes on top of what is held gives two whole steps of room, not an odd
  // size.
  EXPECT_EQ(partial.roomFor(http::HeadReader::kStep), 2 * http::HeadReader::kStep);
}

TEST(HttpHead, SplitsHostAndPort) {
  // Each case gives the text, the default port, and the expected host and port. A trailing colon,
  // a port above 65535 or a non-digit port leaves the whole text as the host, with the default
  // port. Brackets around an IPv6 literal are stripped. Unbracketed text with more than one colon
  // is taken whole as the host.
  struct {
    const char* text;
    uint16_t def;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"example.com", 443, "example.com", 443},
      {"example.com:8443", 443, "example.com", 8443},
      {"example.com:", 80, "example.com:", 80},
      {"example.com:70000", 80, "example.com:70000", 80},
      {"example.com:x1", 80, "example.com:x1", 80},
      {"[2001:db8::1]:8080", 443, "2001:db8::1", 8080},
      {"[2001:db8::1]", 443, "2001:db8::1", 443},
      {"[2001:db8::1]:", 443, "2001:db8::1", 443},
      {"2001:db8::1", 443, "2001:db8::1", 443},
      {"a:b:80", 443, "a:b:80", 443},
  };
  for (const auto& c : cases) {
    // The default applies only when the text carries no usable port.
    auto hp = http::splitHostPort(c.text, c.def);
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST(HttpHead, FindsTheDestinationOfAPlainRequest) {
  struct {
    const char* head;
    bool found;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"GET http://a.example/p/q?x=1&y=%20 HTTP/1.0\r\n\r\n", true, "a.example", 80, "/p/q?x=1&y=%20"},
      {"GET http://a.example:8080 HTTP/1.1\r\n\r\n", true, "a.example", 8080, "/"},
      {"GET http://a.example?q HTTP/1.1\r\n\r\n", true, "a.example", 80, "/?q"},
      {"GET http://u:p@a.example/x#frag HTTP/1.1\r\n\r\n", true, "a.example", 80, "/x"},
      {"GET http://[::1]:81/ HTTP/1.1\r\n\r\n", true, "::1", 81, "/"},
      {"GET http://a.example:99999/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
      {"GET http:///x HTTP/1.1\r\nHost: b\r\n\r\n", false, "", 0, ""},
      {"GET /x HTTP/1.1\r\nhOsT:  b.example:81 \r\n\r\n", true, "b.example", 81, "/x"},
      {"GET x HTTP/1.1\r\nHost: b.example\r\n\r\n", true, "b.example", 80, "/x"},
      {"GET https://c.example/y HTTP/1.1\r\nHost: c.example\r\n\r\n", true, "c.example", 80, "/https://c.example/y"},
      {"GET /x HTTP/1.1\r\nX-Host: b\r\n\r\n", false, "", 0, ""},
      {"GET /x HTTP/1.1\r\nX: 1\u2028Host: d.example\r\n\r\n", true, "d.example", 80, "/x"},
  };
  for (const auto& c : cases) {
    // Every head in the table parses; only the target lookup differs between cases.
    auto head = http::RequestHead::parse(c.head);
    ASSERT_TRUE(head) << c.head;
    auto t = http::absoluteHTTPTarget(*head);
    ASSERT_EQ(t.has_value(), c.found) << c.head;
    // Host, port and path are checked only when a target was found.
    if (!t) continue;
    EXPECT_EQ(t->host, c.host) << c.head;
    EXPECT_EQ(t->port, c.port) << c.head;
    EXPECT_EQ(t->path, c.path) << c.head;
  }
}

TEST(HttpHead, RefusesHeadsThatCannotBeRead) {
  // Each of these lacks a request line that can be read, so parse gives no head.
  for (const char* bad : {"\r\n\r\n", "GET\r\n\r\n", "GET\vhttp://a/ HTTP/1.1\r\n\r\n", "\xC3\x28 / HTTP/1.1\r\n\r\n"})
    EXPECT_FALSE(http::RequestHead::parse(bad)) << bad;
  // Line breaks before the request line are skipped, the lower-case method is upper-cased, and
  // runs of spaces separate the parts. A query after /proxy.pac still makes it a routing request.
  auto h = http::RequestHead::parse("\r\nget   /proxy.pac?v=1  HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->method, "GET");
  EXPECT_TRUE(h->isRoutingRequest());
  // Only GET of exactly /proxy.pac is a routing request; HEAD, or a longer path, goes upstream
  // like any other.
  for (const char* other : {"HEAD /proxy.pac HTTP/1.1\r\n\r\n", "GET /proxy.pacx HTTP/1.1\r\n\r\n"})
    EXPECT_FALSE(http::RequestHead::parse(other)->isRoutingRequest()) << other;
}

TEST(HttpHead, UpstreamHeadAsksForOneAnswerAndKeepsTheRest) {
  // An HTTP/1.0 absolute-form GET with two Connection lines of different letter case.
  auto h = http::RequestHead::parse(
      "get http://a.example/p?q HTTP/1.0\r\nHost: a.example\r\nConnection: keep-alive\r\nCookie: k=v\r\n"
      "connection: Upgrade\r\n\r\n");
  auto t = http::absoluteHTTPTarget(*h);
  // The target becomes origin form and the version becomes 1.1. Every Connection line is dropped
  // and a single "Connection: close" goes last. Host and Cookie keep their order.
  EXPECT_EQ(http::upstreamHead(*h, *t),
            "GET /p?q HTTP/1.1\r\nHost: a.example\r\nCookie: k=v\r\nConnection: close\r\n\r\n");
  auto origin = http::RequestHead::parse("GET /x HTTP/1.1\r\nHost: b:81\r\n\r\n");
  // An origin-form request keeps its Host line, port included, untouched.
  EXPECT_EQ(http::upstreamHead(*origin, *http::absoluteHTTPTarget(*origin)),
            "GET /x HTTP/1.1\r\nHost: b:81\r\nConnection: close\r\n\r\n");
}

TEST(HttpHead, AnAbsoluteURIWithoutHostGainsOne) {
  // Without a Host line, one is added after the client's headers and before "Connection: close".
  // It carries the port only if the URI had one, without user info, and an IPv6 host regains its
  // brackets.
  struct {
    const char* head;
    const char* sent;
  } cases[] = {
      {"GET http://a.example/p HTTP/1.0\r\nAccept: */*\r\n\r\n",
       "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
      {"GET http://u:p@a.example:8080 HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: a.example:8080\r\nConnection: close\r\n\r\n"},
      {"GET http://[2001:db8::1]:81/ HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:81\r\nConnection: close\r\n\r\n"},
      // The client's own Host line stays, whatever it says.
      {"GET http://a.example/ HTTP/1.0\r\nhost: b.example\r\n\r\n",
       "GET / HTTP/1.1\r\nhost: b.example\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto h = http::RequestHead::parse(c.head);
    // Each head's own target is used for its rewrite.
    EXPECT_EQ(http::upstreamHead(*h, *http::absoluteHTTPTarget(*h)), c.sent) << c.head;
  }
  // A protocol switch keeps its Connection line and gains the Host line all the same.
  auto up = http::RequestHead::parse("GET http://a.example/ws HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // originHead, unlike upstreamHead, keeps the client's Connection and Upgrade lines and adds no
  // "Connection: close"; the missing Host is still appended.
  EXPECT_EQ(http::originHead(*up, *http::absoluteHTTPTarget(*up)),
            "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nHost: a.example\r\n\r\n");
}

// Line breaks before the request line are read past: what goes upstream
// begins with the request line, whatever its method looks like.
TEST(HttpHead, TheSentHeadBeginsWithTheRequestLine) {
  using namespace std::string_view_literals;
  // string_view is used so that a case can carry an embedded NUL byte.
  struct {
    std::string_view head;
    std::string_view sent;
  } cases[] = {
      {"\r\nGET http://a.example/p HTTP/1.1\r\nHost: a.example\r\n\r\n",
       "GET /p HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
      {"\r\n\nGET /x HTTP/1.1\r\nHost: b\r\n\r\n", "GET /x HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"},
      {"\v\u2028GET /x HTTP/1.1\r\nHost: b\r\n\r\n", "GET /x HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"},
      // A method that reads like a Connection line is still the request line.
      {"\nconnection: /x HTTP/1.1\r\nHost: b\r\n\r\n", "connection: /x HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"},
      {"\nconnection:\0 http://t:\r\n\r\n"sv, "CONNECTION:\0 / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"sv},
  };
  for (const auto& c : cases) {
    // std::string built from a string_view keeps the NUL, which a const char* would cut off.
    auto h = http::RequestHead::parse(std::string(c.head));
    ASSERT_TRUE(h) << c.head;
    // Each case's expected text starts with its request line; no skipped break comes first.
    EXPECT_EQ(http::upstreamHead(*h, *http::absoluteHTTPTarget(*h)), c.sent) << c.head;
  }
  // A leading CR LF before an upgrade request is skipped by originHead as well.
  auto up = http::RequestHead::parse("\r\nGET http://a.example/ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(http::originHead(*up, *http::absoluteHTTPTarget(*up)),
            "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nHost: a.example\r\n\r\n");
}

TEST(HttpHead, FindsWhereTheBodyEnds) {
  // RequestBody::of gives a null result for heads whose body length cannot be known. take returns
  // how many bytes of the chunk belong to the body.
  auto body = [](const char* head) { return http::RequestBody::of(*http::RequestHead::parse(head)); };
  auto none = body("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(none->complete());
  // With no length header the body is empty from the start, so none of the next request's bytes
  // are taken.
  EXPECT_EQ(none->take("GET /next"), 0u);

  auto sized = body("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(sized->take("abc"), 3u);
  // Three bytes are already in, so only "de" of "deGET" is taken; the rest belongs to the next
  // request.
  EXPECT_EQ(sized->take("deGET"), 2u);
  EXPECT_TRUE(sized->complete());

  // A Transfer-Encoding list that ends in chunked decides the framing, and the Content-Length
  // beside it is ignored.
  auto chunked = body("POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n");
  // The chunk extension is ignored, hex A is ten bytes, and the trailer runs to its blank line.
  // After that comes the next request.
  const std::string stream = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\nGET /next";
  size_t taken = 0;
  // Feeds three bytes at a time and stops once complete, so the bytes taken end exactly at the
  // body's end.
  for (size_t i = 0; i < stream.size() && !chunked->complete(); i += 3) taken += chunked->take(std::string_view(stream).substr(i, 3));
  EXPECT_TRUE(chunked->complete());
  EXPECT_EQ(stream.substr(taken), "GET /next");

  auto broken = body("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunk size with no hex digits marks the body malformed.
  broken->take("zz\r\n");
  EXPECT_TRUE(broken->malformed());

  // A non-numeric length, two lengths that disagree, or a coding list that does not end in chunked
  // gives no body reader at all.
  for (const char* bad : {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                          "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"})
    EXPECT_FALSE(body(bad)) << bad;
}

TEST(HttpHead, FindsWhereTheAnswerEnds) {
  struct {
    // Each answer is fed with "NEXT" behind it. toHead says the request was HEAD; ends says the
    // answer's end can be found from its framing.
    const char* answer;  // then "NEXT" behind it
    bool toHead;
    bool ends;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", false, true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, true},  // to HEAD
      // Framed by the end of the stream: everything is the answer.
      {"HTTP/1.1 200 OK\r\n\r\nbody", false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nbody", false, false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, false},
      {"HTTP/1.1 2x0 Odd\r\nContent-Length: 1\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    const std::string stream = std::string(c.answer) + "NEXT";
    // ResponseEnd is told at construction whether the request was HEAD, since that alone changes
    // the framing of the same bytes.
    http::ResponseEnd end(c.toHead);
    size_t taken = 0;
    for (size_t i = 0; i < stream.size(); i += 3) taken += end.take(std::string_view(stream).substr(i, 3));
    EXPECT_EQ(end.complete(), c.ends) << c.answer;
    // A framed answer leaves exactly the four bytes of "NEXT"; an unframed one takes every byte.
    EXPECT_EQ(taken, c.ends ? stream.size() - 4 : stream.size()) << c.answer;
  }
}

TEST(SocksWire, BuildsTheRelaysConnectRequest) {
  // Gives the request bytes as a string, or "none" when connectRequest refuses the host.
  auto req = [](std::string_view host, uint16_t port) {
    auto r = socks::connectRequest(host, port);
    return r ? std::string(r->begin(), r->end()) : std::string("none");
  };
  // A dotted IPv4 literal, with or without a trailing dot, uses the short 10-byte form. IPv6 text
  // and a dotted text with an octet above 255 are sent as length-prefixed names.
  EXPECT_EQ(req("10.1.2.3", 443), std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10));
  EXPECT_EQ(req("10.1.2.3.", 80), std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10));
  EXPECT_EQ(req("2001:db8::1", 8080), std::string("\x05\x01\x00\x03\x0b", 5) + "2001:db8::1" + "\x1f\x90");
  EXPECT_EQ(req("1.2.3.256", 1), std::string("\x05\x01\x00\x03\x09", 5) + "1.2.3.256" + std::string("\x00\x01", 2));
  // 255 bytes is the longest name accepted. 256 bytes, or a name with a NUL inside, gives none.
  EXPECT_EQ(req(std::string(255, 'a'), 1).size(), 3u + 2 + 255 + 2);
  EXPECT_EQ(req(std::string(256, 'a'), 1), "none");
  EXPECT_EQ(req(std::string("127.0.0.1\0.example", 18), 80), "none");
}

// ---- the relay against real peers ----

class RelayTest : public ::testing::Test {
 protected:
  void startRelay(uint16_t socksPort, ProxyPAC::Variant variant = ProxyPAC::Variant::full) {
    // Port 0 lets the system pick the listen port, and the list of extra names is empty.
    ASSERT_TRUE(relay.start(0, "127.0.0.1", socksPort, variant, {}).ok());
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(relay.listenPort()); }
  std::string originURL(const OriginServer& o, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(o.port()) + path;
  }
  // Each call uses a fresh connection and returns whatever arrives before the limit or the close.
  std::string raw(const std::string& request, std::chrono::milliseconds limit = 3s) {
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), request);
    return readFor(fd.get(), limit);
  }

  // The 600 ms upstream limit bounds how long a failing SOCKS connect is retried, which the 502
  // test times.
  HttpSocksRelay relay{{.listenLimit = 3000ms, .upstreamLimit = 600ms}};
  // This origin's answers begin with its name, "one", followed by the request line it got.
  OriginServer origin{"one"};
};

TEST_F(RelayTest, CurlThroughMicrosocksAndThroughOurGateway) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  LocalSocksGateway gateway;
  ASSERT_TRUE(gateway.start(0).ok());
  // Each SOCKS server gets its own relay. curl goes once in absolute form (-x) and once through a
  // CONNECT tunnel (-p).
  for (uint16_t socksPort : {microsocks.port(), gateway.listenPort()}) {
    HttpSocksRelay r;
    ASSERT_TRUE(r.start(0, "127.0.0.1", socksPort, ProxyPAC::Variant::full, {}).ok());
    const std::string p = "http://127.0.0.1:" + std::to_string(r.listenPort());
    auto absolute = curl({"-x", p, originURL(origin, "/abs?q=1")});
    EXPECT_TRUE(absolute.success()) << absolute.err;
    EXPECT_EQ(absolute.out, "one GET /abs?q=1 HTTP/1.1");
    auto tunnel = curl({"-p", "-x", p, originURL(origin, "/tunnel")});
    EXPECT_TRUE(tunnel.success()) << tunnel.err;
    EXPECT_EQ(tunnel.out, "one GET /tunnel HTTP/1.1");
  }
}

TEST_F(RelayTest, ServesTheRoutingDocumentWithItsHeaders) {
  startRelay(freePort());
  const std::string body = relay.routingBody();
  // The document's PROXY line names the relay's own listen address, so it depends on the port
  // actually bound.
  ASSERT_NE(body.find("PROXY 127.0.0.1:" + std::to_string(relay.listenPort())), std::string::npos);
  // A lower-case method with a query string gets the same answer as the plain request.
  for (const char* line : {"GET /proxy.pac HTTP/1.1", "get /proxy.pac?v=17 HTTP/1.1"}) {
    std::string got = raw(std::string(line) + "\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n" + body)
        << line;
  }
  auto viaCurl = curl({proxy() + "/proxy.pac"});
  EXPECT_EQ(viaCurl.out, body);

  // After the update, the autoSplit document quotes the extra name in lower case.
  relay.updateRouting(relay.listenPort(), "127.0.0.1", 1, ProxyPAC::Variant::autoSplit, {"Intranet.Example"});
  EXPECT_NE(raw("GET /proxy.pac HTTP/1.1\r\n\r\n").find("\"intranet.example\""), std::string::npos);
  // A second start while running leaves the document alone.
  EXPECT_TRUE(relay.start(0, "127.0.0.1", 2, ProxyPAC::Variant::full, {}).ok());
  EXPECT_NE(relay.routingBody().find("auto split"), std::string::npos);
}

TEST_F(RelayTest, AnswersFourHundredAndFiveHundredTwo) {
  // freePort gives a port where nothing listens, so every SOCKS connect is refused.
  startRelay(freePort());  // nothing listens there
  // No Host line and no absolute target gives 400 before any upstream work.
  EXPECT_EQ(raw("GET /no-host HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw("CONNECT a.example:443 HTTP/1.1\r\n\r\n"), badGateway);
  // A refusing SOCKS port is retried until the upstream limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(raw("GET http://a.example/ HTTP/1.1\r\n\r\n"), badGateway);
}

TEST_F(RelayTest, AStalledSocksHandshakeEndsInBadGateway) {
  // The listener is never accepted from, so the connect succeeds through the backlog but the SOCKS
  // greeting gets no reply.
  UniqueFd silent = listenLoopback();  // accepts (backlog) and never answers
  startRelay(localPort(silent.get()));
  EXPECT_EQ(raw("CONNECT a.example:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(RelayTest, DropsAnOversizedHeadWithoutAnAnswer) {
  startRelay(freePort());
  UniqueFd fd = connectLoopback(relay.listenPort());
  // 262145 bytes, 256 KiB plus one, with no blank line, so the head never ends.
  std::string head = "GET /" + std::string(262145 - 5, 'a');
  ASSERT_EQ(head.size(), 262145u);
  sendAll(fd.get(), head);
  bool closed = false;
  // SIZE_MAX sets no byte cap; the read runs until close or 3 s, and closed reports which.
  EXPECT_EQ(readFor(fd.get(), 3s, SIZE_MAX, &closed), "");
  EXPECT_TRUE(closed);
}

// Beyond their own allowance the heads being read share one budget: a head
// that finds it spent gets 503, one within its allowance is read all the
// same, and a share comes back when its connection ends or its head is done
// with (a tunnel that goes on holds none).
TEST(Relay, HeadsShareOneBudget) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  OriginServer origin("one");
  // Heads beyond their own allowance share 64 KiB here, and the 3 s upstream limit leaves room for
  // the tunnel later.
  HttpSocksRelay relay({.listenLimit = 3000ms, .upstreamLimit = 3000ms}, {.headBudget = 64 * 1024});
  ASSERT_TRUE(relay.start(0, "127.0.0.1", microsocks.port(), ProxyPAC::Variant::full, {}).ok());
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // One request per fresh connection; the answer is whatever arrives within 3 s.
  auto ask = [&](const std::string& request) {
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), request);
    return readFor(fd.get(), 3s);
  };
  // The relay reads the other heads at its own pace, and a served head's
  // share may outlast its answer for a moment: asks again until the answer
  // is (or is not) 503.
  auto refusedWithin = [&](const std::string& request, bool refused) {
    auto end = std::chrono::steady_clock::now() + 3s;
    do {
      // Success is that being refused matches the wish, either way.
      if ((ask(request) == busy) == refused) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  // Borrows 48 KiB of the 64.
  const std::string pad = "\r\nX-Pad: " + std::string(60 * 1024, 'p');
  // Borrows 28 KiB: fits alone, and not beside a held pad.
  const std::string padded = "GET /proxy.pac HTTP/1.1\r\nX-Pad: " + std::string(40 * 1024, 'p') + "\r\n\r\n";

  // While the relay still reads the holder, a probe may take the room the
  // holder needs next: the holder then gets 503 itself and goes again.
  UniqueFd holder;
  // Up to three holders are tried. One counts only if a padded probe is refused while the holder
  // itself got nothing back within 10 ms.
  bool held = false;
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    holder = connectLoopback(relay.listenPort());
    sendAll(holder.get(), "GET /proxy.pac HTTP/1.1" + pad);
    held = refusedWithin(padded, true) && readSome(holder.get(), 10ms).empty();
  }
  ASSERT_TRUE(held);
  // A small head needs nothing from the shared budget, so it is served even while the holder is
  // there.
  EXPECT_TRUE(refusedWithin("GET /proxy.pac HTTP/1.1\r\n\r\n", false)) << "a small head still fits";
  // Closing the holder's connection returns its share, after which the padded head fits.
  holder.reset();
  EXPECT_TRUE(refusedWithin(padded, false));

  // A padded CONNECT, tried again while a probe's share outlasts its answer.
  const std::string tunnelOpen = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Ostrel\r\n\r\n";
  UniqueFd tunnel;
  // Retries for up to 3 s, since the share of a probe just answered may still be held. Only the
  // tunnel-open bytes are read, so the tunnel's own data stays unread.
  for (auto end = std::chrono::steady_clock::now() + 3s; !tunnel && std::chrono::steady_clock::now() < end;) {
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1" + pad + "\r\n\r\n");
    if (readFor(fd.get(), 3s, tunnelOpen.size()) == tunnelOpen) tunnel = std::move(fd);
  }
  ASSERT_TRUE(tunnel);
  // Once the tunnel is open its head is done with, so the padded head fits beside it.
  EXPECT_TRUE(refusedWithin(padded, false));
  sendAll(tunnel.get(), "GET /still HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(tunnel.get(), 3s).find("one GET /still"), std::string::npos);
}

// Tunnels whose clients read nothing keep no more than their room (a small
// budget here) of what the destination sends, while a tunnel beside them
// whose client takes a little at a time still gets every byte, in order.
TEST(Relay, TunnelsKeepNoMoreThanTheirRoom) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  CountingSource source;
  // Each tunnel keeps 16 KiB of its own, and beyond that they share 64 KiB.
  constexpr TunnelLimits kRoom{.allowance = 16 * 1024, .budget = 64 * 1024};
  HttpSocksRelay relay({.listenLimit = 3000ms, .upstreamLimit = 3000ms}, {.tunnels = kRoom});
  ASSERT_TRUE(relay.start(0, "127.0.0.1", microsocks.port(), ProxyPAC::Variant::full, {}).ok());
  const std::string tunnelOpen = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Ostrel\r\n\r\n";
  auto openTunnel = [&] {
    UniqueFd fd = connectLoopback(relay.listenPort(), "127.0.0.1", 4096);
    sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(source.port()) + " HTTP/1.1\r\n\r\n");
    // A failed open returns an invalid descriptor, which the caller's ASSERT catches.
    if (readFor(fd.get(), 3s, tunnelOpen.size()) != tunnelOpen) fd.reset();
    return fd;
  };
  size_t most = 0;
  // Polls heldTunnelBytes every 5 ms for the given time, keeping the highest value seen in most.
  auto sampleFor = [&](std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      most = std::max(most, relay.heldTunnelBytes());
      std::this_thread::sleep_for(5ms);
    }
  };
  constexpr size_t kStuck = 8;
  std::vector<UniqueFd> stuck;
  for (size_t i = 0; i < kStuck; ++i) {
    stuck.push_back(openTunnel());
    ASSERT_TRUE(stuck.back().valid());
  }
  sampleFor(1s);
  // Must exceed 8 × 16 KiB / 2 = 64 KiB, so the stuck tunnels really held bytes.
  EXPECT_GT(most, kStuck * kRoom.allowance / 2) << "the tunnels held nothing";

  UniqueFd slow = openTunnel();
  ASSERT_TRUE(slow.valid());
  std::atomic<bool> done{false};
  // Keeps sampling from another thread while the main thread reads the slow tunnel.
  std::thread sampler([&] {
    while (!done) sampleFor(5ms);
  });
  // 4 << 20 is 4 MiB, checked by readCounting to arrive complete and in order within 10 s.
  EXPECT_TRUE(readCounting(slow.get(), 4 << 20, 10s));
  done = true;
  sampler.join();
  // Here 2 × 9 × 16384 + 65536 = 360448 bytes, the most that may be held at any time.
  EXPECT_LE(most, 2 * (kStuck + 1) * kRoom.allowance + kRoom.budget);
}

// Another account holds heads that never end (renewed every 4.5 s) and more
// silent connections than the relay serves at once: the routing document and
// a small request through the relay are still served, each within its
// bound, while the relay's connections and the bytes its heads hold stay
// within their caps.
TEST(RelayAbuse, ThePacAndASmallRequestAreServedWhileNobodyHoldsBigHeadsAndSilentConnections) {
  // The floods run under another account, and switching to it needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  // Forked before anything starts a thread.
  constexpr size_t kBig = 100, kSilent = 600;
  // Each head is just under 262000 bytes, below the oversize drop, and never ends.
  NobodyFlood bigHeads({.connections = kBig, .sent = "GET /x HTTP/1.1\r\nX-Pad: " + std::string(262000 - 25, 'p')});
  // One byte per connection, and a closed connection is opened again at once.
  NobodyFlood silent({.connections = kSilent, .sent = "G", .reopenAtOnce = true});
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  OriginServer origin("one");
  HttpSocksRelay relay;
  ASSERT_TRUE(relay.start(0, "127.0.0.1", microsocks.port(), ProxyPAC::Variant::full, {}).ok());
  const std::string pac = relay.routingBody();
  const std::string pacAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
      std::to_string(pac.size()) + "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n" + pac;
  // Descriptors open before the floods, the baseline for the final check.
  const size_t idle = openDescriptors();
  ASSERT_TRUE(bigHeads.start(relay.listenPort()));
  ASSERT_TRUE(silent.start(relay.listenPort()));

  const std::string small = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/small HTTP/1.1\r\n\r\n";
  // A newcomer waits about kShedAfter for every kMaxConnections clients ahead
  // of it; 1.5 s more for the work itself under the sanitizers.
  const auto bound = kShedAfter * ((kBig + kSilent + kMaxConnections - 1) / kMaxConnections) + 1500ms;
  size_t tries = 0, served = 0, mostDescriptors = 0, mostConnections = 0, mostHeadBytes = 0;
  std::chrono::milliseconds slowest{0};
  // Each round makes one routing request and one small proxied request, timing both.
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++tries) {
    for (bool routing : {true, false}) {
      auto started = std::chrono::steady_clock::now();
      UniqueFd fd = connectLoopback(relay.listenPort());
      sendAll(fd.get(), routing ? "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : small);
      std::string got = readFor(fd.get(), 3s);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      slowest = std::max(slowest, took);
      // The routing answer must match byte for byte. The small request only needs to have reached
      // the origin.
      if (routing ? got == pacAnswer : got.find("one GET /small HTTP/1.1") != std::string::npos) ++served;
    }
    mostDescriptors = std::max(mostDescriptors, openDescriptors());
    mostConnections = std::max(mostConnections, relay.connections());
    mostHeadBytes = std::max(mostHeadBytes, relay.heldHeadBytes());
  }
  // Every request in every round was served.
  EXPECT_EQ(served, 2 * tries);
  EXPECT_LE(slowest.count(), bound.count()) << "ms";
  // Given-up connections may not have gone yet, so up to kGivingUpAtOnce more are allowed.
  EXPECT_LE(mostConnections, kMaxConnections + kGivingUpAtOnce);  // given up ones may not have gone yet
  // Each connection may hold its own allowance, and all of them together may also hold the shared
  // budget.
  EXPECT_LE(mostHeadBytes, (kMaxConnections + kGivingUpAtOnce) * kHeadAllowance + kHeadBudget);
  // Each connection holds a descriptor; the few beyond are this test's own.
  EXPECT_LE(mostDescriptors, idle + kMaxConnections + kGivingUpAtOnce + 16);
}

TEST_F(RelayTest, PipelinedBytesBehindConnectGoFirst) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  UniqueFd fd = connectLoopback(relay.listenPort());
  // The GET follows the CONNECT's blank line in the same write.
  sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\nGET /early HTTP/1.1\r\n\r\n");
  std::string got = readFor(fd.get(), 3s);
  // 60 is the length of the tunnel-open answer; the bytes behind the CONNECT are sent only after
  // it.
  EXPECT_EQ(got.substr(0, 60), "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Ostrel\r\n\r\n");
  EXPECT_NE(got.find("one GET /early HTTP/1.1"), std::string::npos);
}

TEST_F(RelayTest, EachPlainRequestReachesOnlyItsOwnHost) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  OriginServer two("two");
  // A kept-alive client, yet the relay must send only the first request upstream.
  UniqueFd fd = connectLoopback(relay.listenPort());
  // A kept-alive client: a POST with its body, then a request for another
  // host with its cookie, in one write.
  sendAll(fd.get(), "POST " + originURL(origin, "/form") +
                        " HTTP/1.1\r\nHost: one\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"
                        "GET " + originURL(two, "/secret") + " HTTP/1.1\r\nHost: two\r\nCookie: two=secret\r\n\r\n");
  std::string got = readFor(fd.get(), 3s);
  EXPECT_NE(got.find("one POST /form HTTP/1.1"), std::string::npos);
  ASSERT_TRUE(origin.waitConnections(1));
  auto seen = origin.received();
  // The origin gets the POST with its body. The keep-alive line is dropped and "Connection: close"
  // comes last.
  EXPECT_EQ(seen[0], "POST /form HTTP/1.1\r\nHost: one\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  // The second request, and its cookie, never reach the other host.
  EXPECT_TRUE(two.received().empty());

  // curl, told to close, comes back on a new connection for the second host.
  auto r = curl({"-x", proxy(), originURL(origin, "/a"), originURL(two, "/b")});
  EXPECT_EQ(r.out, "one GET /a HTTP/1.1two GET /b HTTP/1.1");
  ASSERT_TRUE(two.waitConnections(1));
  EXPECT_EQ(two.received()[0].find("GET /b HTTP/1.1\r\n"), 0u);
}

// Answers the one request of each connection with the given bytes and keeps
// the connection open until the client closes it, "Connection: close"
// notwithstanding.
class KeepAliveOrigin {
 public:
  // One thread serves connections one at a time. It reads until a blank line, or 3 s of silence,
  // or the peer's close, sends the fixed answer, then reads until the client closes or 3 s pass.
  explicit KeepAliveOrigin(std::string answer) : answer_(std::move(answer)), listener_(listenLoopback()) {
    port_ = localPort(listener_.get());
    thread_ = std::thread([this] {
      for (;;) {
        // Once the destructor shuts the listener down, accept fails and the thread returns.
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) return;
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          std::string more = readSome(fd.get(), 3s);
          if (more.empty()) break;
          got += more;
        }
        sendAll(fd.get(), answer_);
        readFor(fd.get(), 3s);
      }
    });
  }
  ~KeepAliveOrigin() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // answer_ and listener_ are set before the thread starts, since the thread reads both.
  std::string answer_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(RelayTest, TheExchangeEndsWithTheAnswerWhenTheOriginKeepsItsConnection) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  struct {
    const char* method;
    std::string answer;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A new origin per case, so one case's open connection cannot affect the next.
    KeepAliveOrigin keeper(c.answer);
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), std::string(c.method) + " http://127.0.0.1:" + std::to_string(keeper.port()) +
                          "/ HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
    bool closed = false;
    // The relay must close the client once the answer's framing ends, because the origin never
    // closes.
    EXPECT_EQ(readFor(fd.get(), 1500ms, SIZE_MAX, &closed), c.answer);
    EXPECT_TRUE(closed) << c.answer << ": the client must learn that the exchange is over";
  }
}

TEST_F(RelayTest, OriginFormWithAHostLineGoesToThatPort) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  // Origin form with a Host line that carries a port goes to that host and port.
  std::string got = raw("GET /plain HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n");
  EXPECT_NE(got.find("one GET /plain HTTP/1.1"), std::string::npos);
  // HEAD of the document's path is proxied like any other request.
  got = raw("HEAD /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_TRUE(origin.waitConnections(2));
  // The second request the origin got is the HEAD, so it went upstream rather than being served
  // from the document.
  EXPECT_EQ(origin.received()[1].find("HEAD /proxy.pac HTTP/1.1\r\n"), 0u);
}

TEST_F(RelayTest, AnHTTP10RequestWithoutHostReachesItsOriginWithOne) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // An HTTP/1.0 absolute-form request without a Host line.
  std::string got = raw("GET http://" + authority + "/old HTTP/1.0\r\nUser-Agent: old\r\n\r\n");
  EXPECT_NE(got.find("one GET /old HTTP/1.1"), std::string::npos);
  ASSERT_TRUE(origin.waitConnections(1));
  EXPECT_EQ(origin.received()[0],
            "GET /old HTTP/1.1\r\nUser-Agent: old\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
}

TEST_F(RelayTest, AClientThatHalfClosesStillGetsItsAnswer) {
  // microsocks ends both directions at the first end of stream; our gateway
  // passes the half-close on.
  LocalSocksGateway gateway;
  ASSERT_TRUE(gateway.start(0).ok());
  startRelay(gateway.listenPort());
  EndOfStreamServer server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // Shared by both cases: sent raw inside the tunnel, and rebuilt with a Host line in the plain
  // case.
  const std::string post = "POST /form HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 4\r\n\r\nbody";
  struct {
    const char* what;
    std::string sent;
    std::string reachedServer;  // what the server answers with
  } cases[] = {
      {"CONNECT", "CONNECT " + authority + " HTTP/1.1\r\n\r\n" + post, post},
      {"plain", "POST http://" + authority + "/form HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       "POST /form HTTP/1.1\r\nContent-Length: 4\r\nHost: " + authority + "\r\nConnection: close\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), c.sent);
    ::shutdown(fd.get(), SHUT_WR);
    bool closed = false;
    std::string got = readFor(fd.get(), 3s, SIZE_MAX, &closed);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.reachedServer.size()) +
                               "\r\nConnection: close\r\n\r\n" + c.reachedServer;
    // In the CONNECT case the tunnel-open answer comes first, so only the end of what came back is
    // compared.
    ASSERT_GE(got.size(), answer.size()) << c.what << ": " << got;
    EXPECT_EQ(got.substr(got.size() - answer.size()), answer) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
}

TEST(Relay, AClientSilentBeforeTheEndOfItsHeadIsClosed) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  // headLimit of 300 ms: a head still unfinished after that is closed without an answer.
  HttpSocksRelay relay{{.listenLimit = 3000ms, .upstreamLimit = 3000ms, .headLimit = 300ms}};
  ASSERT_TRUE(relay.start(0, "127.0.0.1", microsocks.port(), ProxyPAC::Variant::full, {}).ok());
  OriginServer origin("one");
  // Both the silent client and the one whose head lacks its blank line are dropped.
  for (const char* sent : {"", "GET /proxy.pac HTTP/1.1\r\nHost: a\r\n"}) {
    UniqueFd fd = connectLoopback(relay.listenPort());
    sendAll(fd.get(), sent);
    bool closed = false;
    EXPECT_EQ(readFor(fd.get(), 3s, SIZE_MAX, &closed), "") << sent;
    EXPECT_TRUE(closed) << sent;
  }
  // The limit ends with the head: a tunnel may stay quiet for longer.
  UniqueFd fd = connectLoopback(relay.listenPort());
  sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(readFor(fd.get(), 3s, 60).size(), 60u);
  // Silence longer than the head limit, now that the head is done.
  std::this_thread::sleep_for(500ms);
  sendAll(fd.get(), "GET /later HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(fd.get(), 3s).find("one GET /later"), std::string::npos);
}

TEST_F(RelayTest, StopKeepsOpenTunnels) {
  Microsocks microsocks;
  ASSERT_TRUE(microsocks.ready());
  startRelay(microsocks.port());
  const uint16_t port = relay.listenPort();
  UniqueFd fd = connectLoopback(port);
  sendAll(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(readFor(fd.get(), 3s, 60).size(), 60u);
  // Stopping closes the listener but leaves tunnels that are already open running.
  relay.stop();
  EXPECT_FALSE(relay.running());
  // Waits up to about a second for the listening port to refuse connections.
  for (int i = 0; i < 100 && connectLoopback(port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(connectLoopback(port).valid());
  sendAll(fd.get(), "GET /late HTTP/1.1\r\n\r\n");
  EXPECT_NE(readFor(fd.get(), 3s).find("one GET /late"), std::string::npos);
}

TEST(Relay, StartFailureTexts) {
  UniqueFd holder = listenLoopback();
  HttpSocksRelay relay;
  // Binding the port already held by holder fails.
  auto r = relay.start(localPort(holder.get()), "127.0.0.1", 1, ProxyPAC::Variant::full, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kRelayBindFailed);
  // The message is the relay's fixed text with the system's error text after the colon.
  EXPECT_EQ(r.error().message(), "HTTP→SOCKS 网关启动失败: Address already in use");
  // 70000 does not fit a 16-bit port, so start refuses it and names it in the message.
  EXPECT_EQ(relay.start(70000, "127.0.0.1", 1, ProxyPAC::Variant::full, {}).error().message(),
            "HTTP→SOCKS 网关启动失败: bad port 70000");
  EXPECT_FALSE(relay.running());
}

}  // namespace
}  // namespace ostrel::app
