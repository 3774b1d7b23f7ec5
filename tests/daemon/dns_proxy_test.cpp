// The forwarding proxy against real upstreams of each kind (our dns_upstream
// peer: plain UDP/TCP, DNS over TLS, DNS over HTTPS over HTTP/2 with a test
// CA), with kdig as the client.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/dns/dns_message.h"
#include "daemon/dns/dns_proxy.h"
#include "daemon/dns/plain_upstream.h"
#include "tests/peers/dns_upstream/upstream_process.h"

namespace ostrel::daemon::dns {
namespace {

using peers::dns::kdig;
using peers::dns::kdigShort;
using peers::dns::UpstreamProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A socket connected to 127.0.0.1:port whose reads wait at most wait.
UniqueFd loopbackClient(int type, uint16_t port, std::chrono::microseconds wait) {
  UniqueFd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class DnsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("dns-proxy-test-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    peer_ = new std::optional<UpstreamProcess>(UpstreamProcess::start(OSTREL_BIN_DIR, caFile()));
  }
  static void TearDownTestSuite() {
    delete peer_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(peer_->has_value()) << "dns_upstream did not start"; }

  static std::string caFile() { return *dir_ + "/ca.pem"; }
  static const UpstreamProcess& peer() { return **peer_; }

  ProxyConfig config(std::string upstream) {
    ProxyConfig c;
    c.listenPort = 0;
    c.upstream = std::move(upstream);
    c.upstreamOptions.timeout = Duration(2000);
    c.upstreamOptions.caFile = caFile();
    c.bootstrap = {asio::ip::make_address("127.0.0.1"), peer().plain};
    c.meshSuffix = "mesh.test";
    c.meshResolver = peer().plainAddress();
    c.tcpIdleTimeout = Duration(300);
    return c;
  }

  std::shared_ptr<DnsProxy> start(ProxyConfig c) {
    auto px = DnsProxy::create(std::move(c));
    EXPECT_TRUE(px.ok()) << (px.ok() ? "" : px.error().message());
    if (!px) return nullptr;
    auto started = (*px)->start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    return *px;
  }

  std::string plain() { return peer().plainAddress(); }
  std::string dot(const std::string& host = "127.0.0.1") { return "tls://" + host + ":" + std::to_string(peer().dot); }
  std::string doh(const std::string& host = "dns.test") {
    return "https://" + host + ":" + std::to_string(peer().doh) + "/dns-query";
  }

  static std::string* dir_;
  static std::optional<UpstreamProcess>* peer_;
};

std::string* DnsProxyTest::dir_ = nullptr;
std::optional<UpstreamProcess>* DnsProxyTest::peer_ = nullptr;

// ---------------------------------------------------------------- forwarding

TEST_F(DnsProxyTest, PlainUpstreamOverUdpAndTcpClients) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  EXPECT_EQ(px->tcpEndpoint().port(), port);
  EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));
  EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "AAAA"}), ElementsAre("2001:db8::1"));
  EXPECT_THAT(kdigShort(port, {"whoami.test", "TXT"}), ElementsAre(HasSubstr("via=udp")));
}

TEST_F(DnsProxyTest, TcpOnlyPlainUpstream) {
  auto px = start(config("tcp://" + plain()));
  ASSERT_TRUE(px);
  EXPECT_THAT(kdigShort(px->udpEndpoint().port(), {"whoami.test", "TXT"}), ElementsAre(HasSubstr("via=tcp")));
}

TEST_F(DnsProxyTest, TlsUpstreamVerifiesTheServerAndSendsSni) {
  struct Case {
    std::string host;
    std::string sni;
  };
  for (const Case& c : {Case{"127.0.0.1", "sni=\""}, Case{"dns.test", "sni=dns.test\""}}) {
    SCOPED_TRACE(c.host);
    auto px = start(config(dot(c.host)));
    ASSERT_TRUE(px);
    uint16_t port = px->udpEndpoint().port();
    auto first = kdigShort(port, {"whoami.test", "TXT"});
    ASSERT_THAT(first, ElementsAre(HasSubstr("via=dot")));
    EXPECT_THAT(first[0], HasSubstr(c.sni));
    // The second query reuses the connection; it is answered all the same.
    EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
  }
}

TEST_F(DnsProxyTest, TlsUpstreamWithUntrustedCertificateFails) {
  ProxyConfig c = config(dot());
  c.upstreamOptions.caFile.clear();  // system trust: the test CA is not in it
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  EXPECT_THAT(kdig(px->udpEndpoint().port(), {"www.example.org", "A"}), HasSubstr("status: SERVFAIL"));
}

TEST_F(DnsProxyTest, HttpsUpstreamPostAndGetWithIdRestored) {
  for (bool get : {false, true}) {
    SCOPED_TRACE(get ? "GET" : "POST");
    ProxyConfig c = config(doh());
    c.upstreamOptions.dohGet = get;
    auto px = start(std::move(c));
    ASSERT_TRUE(px);
    uint16_t port = px->udpEndpoint().port();
    // The upstream sees ID 0 and kdig, which checks the ID, its own.
    std::string out = kdig(port, {"whoami.test", "TXT"});
    EXPECT_THAT(out, HasSubstr("status: NOERROR"));
    EXPECT_THAT(out, HasSubstr(std::string("id=0 via=") + (get ? "doh-get" : "doh-post") + " sni=dns.test"));
    EXPECT_THAT(out, Not(HasSubstr("mismatch")));
    EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
  }
}

TEST_F(DnsProxyTest, BootstrapAnswersAreCached) {
  auto px = start(config(doh()));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  auto before = kdigShort(peer().plain, {"count.test", "TXT"});
  ASSERT_EQ(before.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));
  auto after = kdigShort(peer().plain, {"count.test", "TXT"});
  ASSERT_EQ(after.size(), 1u);
  auto count = [](const std::string& txt) { return std::atoi(txt.c_str() + 1); };
  EXPECT_EQ(count(after[0]), count(before[0]) + 1);  // one A lookup for three queries
}

TEST_F(DnsProxyTest, MeshNamesGoToTheMeshResolver) {
  auto px = start(config(dot()));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  EXPECT_THAT(kdigShort(port, {"whoami.mesh.test", "TXT"}), ElementsAre(HasSubstr("via=udp")));
  EXPECT_THAT(kdigShort(port, {"whoami.test", "TXT"}), ElementsAre(HasSubstr("via=dot")));
}

// ---------------------------------------------------------------- failures

TEST_F(DnsProxyTest, ServfailWhenTheUpstreamFailsOrTimesOut) {
  for (const std::string& upstream : {plain(), "tcp://" + plain(), dot(), doh()}) {
    SCOPED_TRACE(upstream);
    ProxyConfig c = config(upstream);
    c.upstreamOptions.timeout = Duration(400);
    auto px = start(std::move(c));
    ASSERT_TRUE(px);
    uint16_t port = px->udpEndpoint().port();
    EXPECT_THAT(kdig(port, {"fail.test", "A"}), HasSubstr("status: SERVFAIL"));
    auto began = Clock::now();
    EXPECT_THAT(kdig(port, {"timeout.test", "A"}), HasSubstr("status: SERVFAIL"));
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500));  // the 400 ms limit
    EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));  // and still serving
  }
}

TEST_F(DnsProxyTest, ServfailWhenNothingListens) {
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  probe.reset();
  auto px = start(config(closed));
  ASSERT_TRUE(px);
  EXPECT_THAT(kdig(px->udpEndpoint().port(), {"www.example.org", "A"}), HasSubstr("status: SERVFAIL"));
}

TEST_F(DnsProxyTest, BadSettingsAreRefusedAtCreation) {
  for (const char* upstream : {"quic://dns.example", "tls://", "https://:443/x", "1.2.3.4:99999", "dns example"}) {
    SCOPED_TRACE(upstream);
    EXPECT_FALSE(DnsProxy::create(config(upstream)).ok());
  }
}

TEST_F(DnsProxyTest, ListenerInUseFailsToStart) {
  auto first = start(config(plain()));
  ASSERT_TRUE(first);
  ProxyConfig c = config(plain());
  c.listenPort = first->udpEndpoint().port();
  auto second = DnsProxy::create(std::move(c));
  ASSERT_TRUE(second.ok());
  auto started = (*second)->start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), HasSubstr("listen udp 127.0.0.1:"));
}

// ---------------------------------------------------------------- UDP limits and TCP connections

TEST_F(DnsProxyTest, UdpAnswersAreCutToTheClientsLimit) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  // 60 A records do not fit in 512 bytes: TC set, whole records only.
  std::string small = kdig(port, {"+ignore", "+noedns", "big.test", "A"});
  EXPECT_THAT(small, HasSubstr(" tc"));
  EXPECT_THAT(small, Not(HasSubstr("ANSWER: 60")));
  EXPECT_THAT(small, Not(HasSubstr("WARNING")));
  // An EDNS0 client with room gets them all; so does TCP.
  EXPECT_THAT(kdig(port, {"+ignore", "+bufsize=4096", "big.test", "A"}), HasSubstr("ANSWER: 60"));
  EXPECT_EQ(kdigShort(port, {"+tcp", "big.test", "A"}).size(), 60u);
}

TEST_F(DnsProxyTest, SeveralQueriesOnOneTcpConnection) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  std::string out = kdig(px->udpEndpoint().port(),
                         {"+tcp", "+keepopen", "one.example.org", "A", "two.example.org", "AAAA"});
  EXPECT_THAT(out, HasSubstr("one.example.org.    \t60\tIN\tA\t10.1.2.3"));
  EXPECT_THAT(out, HasSubstr("two.example.org.    \t60\tIN\tAAAA\t2001:db8::1"));
}

// A raw client: two queries written at once, two answers on the same
// connection, then the idle time-out closes it.
TEST_F(DnsProxyTest, TcpPipelinedQueriesAndIdleTimeout) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  UniqueFd fd = loopbackClient(SOCK_STREAM, px->tcpEndpoint().port(), std::chrono::seconds(3));
  ASSERT_TRUE(fd);

  std::string both;
  std::vector<uint16_t> ids;
  for (const char* name : {"timeout-free.example.org.", "second.example.org."}) {
    auto q = buildQuery(name, kTypeA);
    ASSERT_TRUE(q.ok());
    ids.push_back(static_cast<uint16_t>(static_cast<uint8_t>((*q)[0]) << 8 | static_cast<uint8_t>((*q)[1])));
    both += std::string{static_cast<char>(q->size() >> 8), static_cast<char>(q->size() & 0xff)} + *q;
  }
  ASSERT_EQ(::send(fd.get(), both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  std::vector<uint16_t> answered;
  for (int i = 0; i < 2; ++i) {
    uint8_t len[2];
    ASSERT_EQ(::recv(fd.get(), len, 2, MSG_WAITALL), 2);
    std::string body(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    ASSERT_EQ(::recv(fd.get(), body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    auto m = Message::parse(body);
    ASSERT_TRUE(m.ok());
    answered.push_back(m->id());
  }
  EXPECT_THAT(answered, ::testing::UnorderedElementsAreArray(ids));
  auto began = Clock::now();
  char c;
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0);  // closed by the 300 ms idle time-out
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
}

// The idle time-out counts from the last answer: a query whose upstream takes
// longer than it is still answered on its connection.
TEST_F(DnsProxyTest, ASlowAnswerOverTcpOutlastsTheIdleTimeOut) {
  ProxyConfig c = config(plain());
  c.upstreamOptions.timeout = Duration(900);  // three idle time-outs
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  EXPECT_THAT(kdig(port, {"+tcp", "timeout.test", "A"}), HasSubstr("status: SERVFAIL"));
  EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
}

TEST_F(DnsProxyTest, GarbageGetsFormerrAndResponsesAreIgnored) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  UniqueFd fd = loopbackClient(SOCK_DGRAM, px->udpEndpoint().port(), std::chrono::milliseconds(300));
  ASSERT_TRUE(fd);

  const char query[] = "\x12\x34\x01\x00\x00\x07\x00\x00\x00\x00\x00\x00garbage";
  ASSERT_GT(::send(fd.get(), query, sizeof query - 1, 0), 0);
  uint8_t buf[512];
  ASSERT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 12);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[2] & 0x80, 0x80);  // QR
  EXPECT_EQ(buf[3] & 0x0f, 1);     // FORMERR

  const char response[] = "\x12\x34\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00";
  ASSERT_GT(::send(fd.get(), response, sizeof response - 1, 0), 0);
  EXPECT_LT(::recv(fd.get(), buf, sizeof buf, 0), 0);  // no answer to an answer
}

// Queries in flight together share upstream sockets: every answer reaches
// the query it belongs to, and the ones the upstream never answers time out
// without holding up the others.
TEST_F(DnsProxyTest, ManyQueriesInFlightOverUdp) {
  ProxyConfig c = config(plain());
  c.upstreamOptions.timeout = Duration(1000);
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  UniqueFd fd = loopbackClient(SOCK_DGRAM, px->udpEndpoint().port(), std::chrono::seconds(3));
  ASSERT_TRUE(fd);
  int rcvbuf = 1 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  std::map<uint16_t, bool> sent;  // ID -> expects an answer
  for (int i = 0; sent.size() < 240; ++i) {
    bool silent = i % 3 == 0;
    auto q = buildQuery((silent ? "timeout.q" : "q") + std::to_string(i) + ".example.", kTypeA);
    ASSERT_TRUE(q.ok());
    auto m = Message::parse(*q);
    if (sent.count(m->id())) continue;
    sent[m->id()] = !silent;
    ASSERT_EQ(::send(fd.get(), q->data(), q->size(), 0), static_cast<ssize_t>(q->size()));
    if (sent.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no drops in buffers
  }
  int answered = 0, failed = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    char buf[1500];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "after " << i << " answers";
    auto m = Message::parse(std::string_view(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(sent.count(m->id()));
    bool expectAnswer = sent[m->id()];
    EXPECT_EQ(m->rcode(), expectAnswer ? 0 : 2) << m->questionName();
    if (expectAnswer) {
      EXPECT_THAT(m->questionName(), Not(HasSubstr("timeout")));
      ++answered;
    } else {
      ++failed;
    }
  }
  auto expected = std::count_if(sent.begin(), sent.end(), [](const auto& kv) { return kv.second; });
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(failed, static_cast<int>(sent.size()) - expected);
  EXPECT_GT(failed, 60);
}

// Clients on many ports (so on every thread of the proxy) keep a window of
// queries in flight against an upstream that answers them all: every query
// gets its own answer, none is lost or failed.
TEST_F(DnsProxyTest, SustainedLoadLosesNoAnswer) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  EXPECT_GT(px->threads(), 1u);
  uint16_t port = px->udpEndpoint().port();
  constexpr int kClients = 8, kPerClient = 2500, kWindow = 16;
  std::atomic<int> answered{0};
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      UniqueFd fd = loopbackClient(SOCK_DGRAM, port, std::chrono::seconds(3));
      std::map<uint16_t, std::string> waiting;  // ID -> name
      int sent = 0, got = 0;
      auto sendOne = [&] {
        std::string name = "c" + std::to_string(c) + "q" + std::to_string(sent) + ".example.";
        auto q = buildQuery(name, kTypeA);
        uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>((*q)[0]) << 8 | static_cast<uint8_t>((*q)[1]));
        if (waiting.count(id)) return;  // drawn twice: draw again
        waiting[id] = name;
        ::send(fd.get(), q->data(), q->size(), 0);
        ++sent;
      };
      while (sent < kWindow) sendOne();
      while (got < kPerClient) {
        char buf[1500];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          faults[c] = "no answer after " + std::to_string(got) + " of " + std::to_string(kPerClient);
          return;
        }
        auto m = Message::parse(std::string_view(buf, static_cast<size_t>(n)));
        auto it = m ? waiting.find(m->id()) : waiting.end();
        if (it == waiting.end() || m->questionName() != it->second || m->rcode() != 0) {
          faults[c] = "bad answer " + (m ? m->questionName() + " rcode " + std::to_string(m->rcode()) : "");
          return;
        }
        waiting.erase(it);
        ++got;
        ++answered;
        while (sent < kPerClient && static_cast<int>(waiting.size()) < kWindow) sendOne();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
  EXPECT_EQ(answered.load(), kClients * kPerClient);
}

// Beyond its bound on queries in flight the proxy answers SERVFAIL at once
// instead of holding more for a silent upstream; the ones it holds fail at
// the upstream's time-out, and then it serves again.
TEST_F(DnsProxyTest, QueriesBeyondTheBoundFailAtOnce) {
  ProxyConfig c = config(plain());
  c.threads = 1;
  c.maxInflight = 8;
  c.upstreamOptions.timeout = Duration(1000);
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  UniqueFd fd = loopbackClient(SOCK_DGRAM, px->udpEndpoint().port(), std::chrono::seconds(3));
  ASSERT_TRUE(fd);

  constexpr int kSent = 20;
  auto began = Clock::now();
  for (int i = 0; i < kSent; ++i) {
    auto q = buildQuery("timeout.q" + std::to_string(i) + ".example.", kTypeA);
    ASSERT_EQ(::send(fd.get(), q->data(), q->size(), 0), static_cast<ssize_t>(q->size()));
  }
  int early = 0;
  for (int i = 0; i < kSent; ++i) {
    char buf[1500];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "after " << i << " answers";
    auto m = Message::parse(std::string_view(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->rcode(), 2);  // SERVFAIL
    if (Clock::now() - began < std::chrono::milliseconds(700)) ++early;
  }
  EXPECT_EQ(early, kSent - 8);
  EXPECT_THAT(kdigShort(px->udpEndpoint().port(), {"www.example.org", "A"}), ElementsAre("10.1.2.3"));
}

TEST_F(DnsProxyTest, ShutdownIsPromptWithQueriesInFlight) {
  auto px = start(config(plain()));
  ASSERT_TRUE(px);
  uint16_t port = px->udpEndpoint().port();
  std::thread client([port] { kdig(port, {"+time=1", "timeout.test", "A"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto began = Clock::now();
  px->shutdown(Clock::now() + std::chrono::milliseconds(100));
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(800));
  client.join();
}

// ---------------------------------------------------------------- TCP clients that abuse it

// n queries for name, each after its length, as a client pipelines them.
std::string framedQueries(const std::string& name, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += withLengthPrefix(*buildQuery(name, kTypeA));
  return out;
}

// An answer to query (no EDNS) with n A records.
std::string answerWith(const std::string& query, int n) {
  std::string a = query.substr(0, 2) + std::string("\x81\x80\x00\x01", 4);
  a += {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  a += std::string(4, '\0') + query.substr(kHeaderSize);
  for (int i = 0; i < n; ++i)
    a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x33\x64", 15) + static_cast<char>(i);
  return a;
}

// A non-blocking TCP socket on its way to 127.0.0.1:port; -1 when none.
int dialLoopback(uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t openDescriptors() {
  auto dir = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// A client process as nobody: body runs in a child that has given up root
// and every descriptor but the report pipe (fd 3), whose lines reach the
// test. The child is killed as this goes. Forked from a process with
// threads, body must not allocate: a lock another thread held stays taken.
class NobodyClient {
 public:
  explicit NobodyClient(const std::function<void(int report)>& body) {
    passwd* nobody = getpwnam("nobody");
    int p[2];
    if (!nobody || ::pipe(p) != 0) return;
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with the test, however it ends.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(3);
      if (::dup2(p[1], 3) < 0 || ::close_range(4, ~0U, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0 || ::getuid() == 0)
        ::_exit(3);
      body(3);
      ::_exit(0);  // no exit handlers: they belong to the test
    }
    ::close(p[1]);
    report_ = UniqueFd(p[0]);
  }
  ~NobodyClient() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  // Whether the child has reported a line within wait.
  bool reported(std::chrono::milliseconds wait) {
    pollfd p{report_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
};

// The soft descriptor limit of this process lowered for a while.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(size_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Clients that send queries as fast as they can and read no answer: the
// proxy stops reading their queries while the answers wait, so that what it
// holds for them stays within each connection's allowance and the budget
// they share; a connection is closed once its answers have gone untaken for
// the idle time, or at once when answers to the queries it had in flight
// find no room left; and other clients, over UDP and TCP, are served
// meanwhile.
TEST_F(DnsProxyTest, ClientsThatReadNoAnswerHoldBoundedBytesAndAreClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  constexpr size_t kBudget = 128 * 1024;
  constexpr int kConnections = 4;
  ProxyConfig c = config(plain());
  c.tcpIdleTimeout = Duration(300);
  c.tcpBudget = kBudget;
  // Answered here, 8 KB each, faster than any upstream would, so that the
  // kernel's buffers fill within moments: flood.test at once, and
  // slow.flood.test after a while, so that many are in flight together.
  const std::string flood = answerWith(*buildQuery("flood.test.", kTypeA), 540);
  const std::string slowFlood = answerWith(*buildQuery("slow.flood.test.", kTypeA), 540);
  c.handler = [flood, slowFlood](DnsProxy& px, DnsContext& ctx) -> asio::awaitable<Result<void>> {
    std::string name = ctx.query.questionName();
    if (name == "slow.flood.test.") {
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await later.async_wait(nothrow);
    }
    if (name == "flood.test." || name == "slow.flood.test.") {
      ctx.response = std::move(Message::parse(std::string_view(name == "flood.test." ? flood : slowFlood))).value();
      co_return Result<void>{};
    }
    Result<void> resolved = co_await px.resolve(ctx);
    co_return resolved;
  };
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  const uint16_t port = px->tcpEndpoint().port();
  // A few at a time, so that none waits for the answers of the ones before.
  const std::string bursts[] = {framedQueries("flood.test.", 4), framedQueries("slow.flood.test.", 4)};
  NobodyClient abuser([&](int report) {
    std::array<int, kConnections> fds;
    fds.fill(-1);
    std::array<size_t, kConnections> at{};
    for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) fds[i] = dialLoopback(port, 4096);
        const std::string& burst = bursts[i % 2];
        ssize_t n = ::send(fds[i], burst.data() + at[i], burst.size() - at[i], MSG_NOSIGNAL);
        if (n > 0) {
          at[i] = (at[i] + static_cast<size_t>(n)) % burst.size();
        } else if (errno == EPIPE || errno == ECONNRESET) {  // closed: again
          ::close(fds[i]);
          fds[i] = -1;
          at[i] = 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)!::write(report, "quiet\n", 6);
    for (;;) ::pause();
  });
  ASSERT_TRUE(abuser.running());

  size_t most = 0;
  auto sample = [&] { most = std::max(most, px->tcpLoad().unwrittenBytes); };
  for (auto until = Clock::now() + std::chrono::seconds(20); !abuser.reported(std::chrono::milliseconds(0));) {
    ASSERT_LT(Clock::now(), until) << "the client never went quiet";
    sample();
    EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));
    sample();
    EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
  }
  EXPECT_GT(most, 0u) << "no answer ever waited";
  EXPECT_LE(most, kConnections * kTcpAnswerAllowance + kBudget);

  // The last queries have gone out: once the proxy has answered those it had
  // read already, and the idle time has passed with the answers untaken,
  // every connection is closed and what they held goes back.
  auto quiet = Clock::now();
  while (px->tcpLoad().connections > 0 && Clock::now() - quiet < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(px->tcpLoad().connections, 0u) << "still open 3 s after the last query";
  EXPECT_EQ(px->tcpLoad().unwrittenBytes, 0u);
}

// Clients by the dozen that hold connections open, each sending a query now
// and then and reading nothing, while the proxy has few descriptors to
// spare: it serves at most its cap at once, a newcomer taking the place of
// the quietest, and clients over UDP and TCP are answered meanwhile.
TEST_F(DnsProxyTest, ConnectionHoardersBeyondTheCapHoldUpNoOtherClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  constexpr size_t kCap = 16;
  ProxyConfig c = config(plain());
  c.tcpIdleTimeout = Duration(10000);  // the cap, not the idle time, must bound them
  c.maxTcpConnections = kCap;
  c.tcpShedAfter = Duration(100);
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  const uint16_t port = px->tcpEndpoint().port();
  const size_t base = openDescriptors();
  LoweredDescriptorLimit limit(base + kCap + 24);
  const std::string query = framedQueries("www.example.org.", 1);
  NobodyClient hoarder([&](int) {
    constexpr size_t kHeld = 90;
    std::array<pollfd, kHeld> conns;
    conns.fill(pollfd{-1, POLLIN, 0});
    std::array<Clock::time_point, kHeld> next{};
    for (;;) {
      auto now = Clock::now();
      for (size_t i = 0; i < kHeld; ++i) {
        if (conns[i].fd < 0) conns[i].fd = dialLoopback(port);
        if (now < next[i]) continue;
        ::send(conns[i].fd, query.data(), query.size(), MSG_NOSIGNAL);
        next[i] = now + std::chrono::seconds(1);
      }
      ::poll(conns.data(), conns.size(), 20);
      for (auto& p : conns) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
  });
  ASSERT_TRUE(hoarder.running());
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    if (px->tcpLoad().connections >= kCap) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  size_t most = 0, mostOpen = 0;
  auto sample = [&] {
    most = std::max(most, px->tcpLoad().connections);
    mostOpen = std::max(mostOpen, openDescriptors());
  };
  for (int round = 0; round < 4; ++round) {
    sample();
    EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));
    sample();
    EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
  }
  // Served, and a newcomer waiting for a place, one on its way out; and the
  // upstream sockets each thread opens (two while one is retired).
  EXPECT_GE(most, kCap);
  EXPECT_LE(most, kCap + 2);
  EXPECT_LE(mostOpen, base + kCap + 2 + 2 * px->threads());
}

// At the cap with the one connection served at work, a newcomer waits for
// its turn to end, not for the quietest to have been quiet long enough: the
// connection at work gets its answer, then gives its place up and closes.
TEST_F(DnsProxyTest, AtTheCapANewcomerTakesThePlaceOfOneWhoseTurnEnds) {
  ProxyConfig c = config(plain());
  c.maxTcpConnections = 1;
  c.tcpShedAfter = Duration(400);  // held this long, its place may go when its turn ends
  c.tcpIdleTimeout = Duration(30000);
  c.handler = [](DnsProxy& px, DnsContext& ctx) -> asio::awaitable<Result<void>> {
    if (ctx.query.questionName() == "slow.test.") {
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await later.async_wait(nothrow);
    }
    Result<void> resolved = co_await px.resolve(ctx);
    co_return resolved;
  };
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  const uint16_t port = px->tcpEndpoint().port();
  UniqueFd atWork = loopbackClient(SOCK_STREAM, port, std::chrono::seconds(3));
  ASSERT_TRUE(atWork);
  std::string query = framedQueries("slow.test.", 1);
  ASSERT_EQ(::send(atWork.get(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read, and at work

  EXPECT_THAT(kdigShort(port, {"+tcp", "www.example.org", "A"}), ElementsAre("10.1.2.3"));
  uint8_t len[2];
  ASSERT_EQ(::recv(atWork.get(), len, 2, MSG_WAITALL), 2);
  std::string body(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
  ASSERT_EQ(::recv(atWork.get(), body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(Message::parse(body)->questionName(), "slow.test.");
  char more;
  EXPECT_EQ(::recv(atWork.get(), &more, 1, 0), 0) << "its place was not given up";
}

// ---------------------------------------------------------------- UDP clients that abuse it

// A query for name padded to size bytes with an EDNS0 padding option.
std::string paddedQuery(const std::string& name, size_t size) {
  std::string q = *buildQuery(name, kTypeA);
  q[11] = 1;  // one additional record
  size_t pad = size - q.size() - 15;
  q += std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00", 9);
  q += {static_cast<char>((pad + 4) >> 8), static_cast<char>((pad + 4) & 0xff), 0, 12};
  q += {static_cast<char>(pad >> 8), static_cast<char>(pad & 0xff)};
  return q + std::string(pad, '\0');
}

// A query for name with n empty records of a type of no meaning: small on
// the wire, many times that decoded.
std::string queryWithRecords(const std::string& name, int n) {
  std::string q = *buildQuery(name, kTypeA);
  q[10] = static_cast<char>(n >> 8);
  q[11] = static_cast<char>(n & 0xff);
  for (int i = 0; i < n; ++i) q += std::string("\xc0\x0c\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  return q;
}

// One query over a fresh UDP or TCP socket and its answer, parsed.
Result<Message> exchangeWith(uint16_t port, int type, const std::string& query) {
  UniqueFd fd = loopbackClient(type, port, std::chrono::seconds(3));
  std::string out = type == SOCK_STREAM ? withLengthPrefix(query) : query;
  if (!fd || ::send(fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return Error("send");
  std::string answer(kMaxMessage, '\0');
  ssize_t n;
  if (type == SOCK_STREAM) {
    uint8_t len[2];
    if (::recv(fd.get(), len, 2, MSG_WAITALL) != 2) return Error("no answer");
    answer.resize(static_cast<size_t>(len[0] << 8 | len[1]));
    n = ::recv(fd.get(), answer.data(), answer.size(), MSG_WAITALL);
  } else {
    n = ::recv(fd.get(), answer.data(), answer.size(), 0);
  }
  if (n <= 0) return Error("no answer");
  answer.resize(static_cast<size_t>(n));
  return Message::parse(std::move(answer));
}

// With nothing to borrow, what fits in a query's own allowance is served
// and what does not is answered SERVFAIL at once, over UDP and TCP alike: a
// big query, from its question with its EDNS0 record; a small query whose
// answer of 60 records finds no room. Nothing is held once they are
// answered.
TEST_F(DnsProxyTest, WhatFindsNoRoomIsAnsweredServfail) {
  ProxyConfig c = config(plain());
  c.inflightBudget = 0;
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  struct Case {
    const char* what;
    std::string query;
    int rcode;
  } cases[] = {
      {"small", paddedQuery("www.example.org.", 100), 0},
      {"big query", paddedQuery("www.example.org.", 8000), 2},
      {"big answer", paddedQuery("big.test.", 100), 2},
  };
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const Case& q : cases) {
      SCOPED_TRACE(std::string(q.what) + (type == SOCK_STREAM ? " over tcp" : " over udp"));
      auto answer = exchangeWith(px->udpEndpoint().port(), type, q.query);
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(answer->id(), Message::parse(q.query)->id());
      EXPECT_EQ(answer->rcode(), q.rcode);
      EXPECT_EQ(answer->questionName(), Message::parse(q.query)->questionName());
      EXPECT_GT(answer->udpPayloadLimit(), kMinUdpPayload) << "EDNS0 left out";
    }
  }
  for (auto until = Clock::now() + std::chrono::seconds(1); px->inflightBytes() > 0 && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(px->inflightBytes(), 0u);
}

// A client floods the proxy with big datagrams for names its upstream never
// answers, and with small queries whose answers of 60 records then wait
// their turn: what they hold together stays within the budget beyond the
// allowances of the queries in flight, and a small query from another
// client is answered meanwhile. Once the flood is over, everything held
// goes back.
TEST_F(DnsProxyTest, FloodsOfBigDatagramsHoldBoundedBytes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  constexpr size_t kBudget = 1 << 20;
  constexpr size_t kInflight = 1024;
  ProxyConfig c = config(plain());
  c.upstreamOptions.timeout = Duration(1000);
  c.maxInflight = kInflight;
  c.inflightBudget = kBudget;
  c.handler = [](DnsProxy& px, DnsContext& ctx) -> asio::awaitable<Result<void>> {
    Result<void> resolved = co_await px.resolve(ctx);
    if (resolved && ctx.query.questionName() == "big.test.") {
      // As an answer for a direct domain waits for its routes.
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await later.async_wait(nothrow);
    }
    co_return resolved;
  };
  auto px = start(std::move(c));
  ASSERT_TRUE(px);
  const uint16_t port = px->udpEndpoint().port();
  const std::string flood[] = {paddedQuery("timeout.padded.test.", 65000), queryWithRecords("timeout.records.test.", 600)};
  const std::string bigAnswer = paddedQuery("big.test.", 100);
  NobodyClient abuser([&](int report) {
    constexpr int kSockets = 4;
    int fds[kSockets];
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // As fast as the proxy takes them in: a datagram lost in a full socket
    // buffer would be the kernel's doing, not the proxy's.
    char sink[512];
    for (auto [until, round] = std::pair(Clock::now() + std::chrono::milliseconds(1500), 0); Clock::now() < until;
         ++round) {
      if (round % 8 == 0) ::send(fds[0], bigAnswer.data(), bigAnswer.size(), 0);
      for (int i = 0; i < kSockets; ++i) {
        const std::string& q = flood[i % 2];
        ::send(fds[i], q.data(), q.size(), 0);
        while (::recv(fds[i], sink, sizeof sink, 0) > 0) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)!::write(report, "quiet\n", 6);
    for (;;) ::pause();
  });
  ASSERT_TRUE(abuser.running());

  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), px->inflightBytes());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int answered = 0;
  for (auto until = Clock::now() + std::chrono::seconds(20); !abuser.reported(std::chrono::milliseconds(0));) {
    ASSERT_LT(Clock::now(), until) << "the client never went quiet";
    EXPECT_THAT(kdigShort(port, {"www.example.org", "A"}), ElementsAre("10.1.2.3"));  // within kdig's 3 s
    ++answered;
  }
  sampling = false;
  sampler.join();
  EXPECT_GT(answered, 0);
  EXPECT_GT(most.load(), kBudget / 2) << "the flood held little: it tested nothing";
  EXPECT_LE(most.load(), kBudget + kInflight * kQueryAllowance);

  // The last of them fail at the upstream's time-out or go out after their
  // wait; what they held goes back.
  auto quiet = Clock::now();
  while (px->inflightBytes() > 0 && Clock::now() - quiet < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(px->inflightBytes(), 0u);
}

}  // namespace
}  // namespace ostrel::daemon::dns
