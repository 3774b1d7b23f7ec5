/*
 * Tests ExitProbe, which reads a trace page to learn the exit address and measures latency to
 * gateways. The curl probes run a FakeCurl shell script that logs its argument lists and
 * environment and prints a chosen page, stderr and exit code. fetchDirect is tested as a chain:
 * curl direct, then curl with --resolve to the resolver address, then the probe's own URL loading
 * against a trace_peer child. Real curl runs against TracePeer, EndlessOrigin and, if installed,
 * microsocks. Latency tests aim UDP and TCP probes at loopback helpers; each helper's background
 * jthread stops when the helper is destroyed.
 */
#include "app/services/exit_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using ostrel::testing::TempDir;
using ostrel::testing::writeScript;

// ---------------------------------------------------------------- peers

// Reads one line from fd, waiting at most two seconds.
std::string readLine(int fd) {
  std::string line;
  char c;
  // Reads one byte at a time so nothing past the newline is taken from the fd; nextRequest reads
  // the same stream later. Stops at 512 characters, at a timeout, at end of stream or at a
  // newline, which is left out of the result.
  while (line.size() < 512) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// A trace_peer process; its stdout reports the port and every request.
class TracePeer {
 public:
  explicit TracePeer(std::vector<std::string> args = {}) {
    Child::Options o;
    // The peer's stderr goes to the test's own, so its messages show in the test log.
    o.err = Child::Stream::Inherit;
    auto child = Child::spawn(std::string(OSTREL_BIN_DIR) + "/trace_peer", args, o);
    if (!child) return;
    child_.emplace(std::move(child).value());
    std::string line = readLine(child_->stdoutFd());  // "listening 127.0.0.1:PORT"
    // The port is the text after the last colon; it stays 0 if the child fails to start or the
    // line does not parse, which the tests check with ASSERT_GT.
    port_ = static_cast<int>(parseInt(line.substr(line.rfind(':') + 1)).value_or(0));
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdn-cgi/trace"; }
  std::string nextRequest() { return readLine(child_->stdoutFd()); }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

// An HTTP origin on 127.0.0.1 whose page never ends: no length, and lines
// of a trace page for as long as the client reads.
class EndlessOrigin {
 public:
  // The listener is bound to port 0 on loopback, so the kernel picks a free port, read back with
  // getsockname.
  EndlessOrigin() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_.get(), 4);
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdn-cgi/trace"; }

 private:
  void serve(std::stop_token stop) {
    std::string lines;
    while (lines.size() < (64 << 10)) lines += "ip=198.51.100.4\n";
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 20 ms poll lets a stop request end the loop without waiting for a connection.
      if (poll(&p, 1, 20) <= 0) continue;
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      readLine(conn.get());  // the request line; the rest is not waited for
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
      if (send(conn.get(), head.data(), head.size(), MSG_NOSIGNAL) <= 0) continue;
      // Sends until the client goes away or a stop is requested; MSG_NOSIGNAL turns a closed peer
      // into a failed send instead of SIGPIPE.
      while (!stop.stop_requested() && send(conn.get(), lines.data(), lines.size(), MSG_NOSIGNAL) > 0) {
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  // Declared last, so it is destroyed first: the jthread requests stop and joins before the
  // listener is closed.
  std::jthread thread_;
};

// A port on 127.0.0.1 that nothing listens on (for TCP and UDP alike).
int closedPort() {
  // The socket is bound but never listens, and it closes on return, so nothing answers on the port
  // afterwards.
  UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket bound to an ephemeral loopback port.
UniqueFd boundSocket(int family, int type, int& port) {
  UniqueFd s(socket(family, type | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // Port 0 lets the kernel choose; getsockname then fills in the chosen port, which is written to
  // the caller's port.
  bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

// Answers every datagram with a short one and keeps what it received.
class UdpResponder {
 public:
  // port_ is declared before sock_, so its default initializer runs first and the port written by
  // boundSocket is not reset to 0.
  explicit UdpResponder(int family = AF_INET) : sock_(boundSocket(family, SOCK_DGRAM, port_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{sock_.get(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        char buf[4096];
        ssize_t n = recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(buf, static_cast<size_t>(n));
        }
        // Every datagram gets a 2-byte reply sent back to its own sender.
        sendto(sock_.get(), "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, since the responder thread may append at any time.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int port_ = 0;
  UniqueFd sock_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

// A fake curl: logs each argument list (one argument a line, then "--") and
// its environment, prints stdout and stderr, exits with code.
struct FakeCurl {
  TempDir dir;
  // dir is declared before path, so the folder exists when the script path is formed.
  std::string path = dir / "curl";

  FakeCurl(const std::string& out, const std::string& err, int code, const std::string& extra = "") {
    // out and err are put inside single quotes in the script, so they must contain none. The
    // environment is read from /proc/$$/environ, with NULs turned into newlines.
    writeScript(path, extra + "printf '%s\\n' \"$@\" -- >> '" + dir.path() + "/args'\n" +
                          "tr '\\0' '\\n' < /proc/$$/environ > '" + dir.path() + "/env'\n" + "printf '%s' '" + out +
                          "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(code) + "\n");
  }
  // Every run's argument list.
  std::vector<std::vector<std::string>> runs() const {
    // Starts with one open list and opens another at each "--"; the last one is always empty and
    // removed. Lines a, b, --, c, -- give [[a, b], [c]]; no log gives no runs.
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : splitLines(readFile(dir / "args").valueOr(""))) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  std::string environment() const { return readFile(dir / "env").valueOr(""); }
  ExitProbeOptions options(const std::string& traceURL = "https://trace.test/cdn-cgi/trace") const {
    ExitProbeOptions o;
    o.curl = path;
    o.home = "/home/probe";
    o.traceURL = traceURL;
    o.resolverV4 = "192.0.2.53";
    return o;
  }
};

const std::string kPage = "ip=198.51.100.4\nloc=NL\ncolo=AMS\nwarp=on\n";

// ---------------------------------------------------------------- curl probes

TEST(CurlProbes, ArgumentListsAndEnvironment) {
  struct Case {
    const char* name;
    std::function<TraceProbe(const ExitProbeOptions&)> probe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"socks", [](const ExitProbeOptions& o) { return ExitProbe::fetchViaCurlSocks(19999, o); },
       {"-sS", "-m", "12", "--connect-timeout", "8", "-x", "socks5h://127.0.0.1:19999", "https://trace.test/cdn-cgi/trace"}},
      {"direct", [](const ExitProbeOptions& o) { return ExitProbe::fetchViaCurlDirect(o); },
       {"-sS", "-4", "-m", "12", "--connect-timeout", "8", "--noproxy", "*", "https://trace.test/cdn-cgi/trace"}},
      {"direct ip", [](const ExitProbeOptions& o) { return ExitProbe::fetchViaCurlDirectIP(o); },
       {"-sS", "-4", "-m", "12", "--connect-timeout", "8", "--noproxy", "*", "--resolve", "192.0.2.53:443:192.0.2.53",
        "https://192.0.2.53/cdn-cgi/trace"}},
  };
  // ALL_PROXY is set for the test process, yet the expected environment holds only PATH and HOME,
  // so curl runs with an environment of its own.
  ostrel::testing::ScopedEnv proxy("ALL_PROXY", "socks5h://127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCurl curl(kPage, "", 0);
    TraceProbe p = c.probe(curl.options());
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(p.ip, "198.51.100.4");
    EXPECT_EQ(p.colo, "AMS");
    ASSERT_EQ(curl.runs().size(), 1u);
    EXPECT_EQ(curl.runs()[0], c.args);
    EXPECT_EQ(curl.environment(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nHOME=/home/probe\n");
  }
}

TEST(CurlProbes, FailureTexts) {
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {"status only", "", "", 7, "curl direct probe failed (7)"},
      {"blank stderr", "", " \n\t\n", 28, "curl direct probe failed (28)"},
      {"stderr trimmed", "", "\ncurl: (6) Could not resolve host: trace.test\n", 6, "curl: (6) Could not resolve host: trace.test"},
      {"stderr not UTF-8", "", "\xff\xfe", 35, "curl direct probe failed (35)"},
      {"output not UTF-8", "ip=1.2.3.4\xff\n", "", 0, kEmptyTraceIPError},
      {"page without ip", "loc=US\n", "", 0, kEmptyTraceIPError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCurl curl(c.out, c.err, c.code);
    TraceProbe p = ExitProbe::fetchViaCurlDirect(curl.options());
    EXPECT_FALSE(p.fetched);
    EXPECT_TRUE(p.ip.empty());
    EXPECT_EQ(p.error, c.expected);
  }
  FakeCurl socks("", "", 97);
  // The socks and direct-IP probes name themselves differently in the same fallback message.
  EXPECT_EQ(ExitProbe::fetchViaCurlSocks(1080, socks.options()).error, "curl socks5h probe failed (97)");
  EXPECT_EQ(ExitProbe::fetchViaCurlDirectIP(socks.options()).error, "curl ipv4 probe failed (97)");
}

TEST(CurlProbes, CurlThatCannotStart) {
  ExitProbeOptions o;
  o.curl = "/nonexistent/curl";
  TraceProbe p = ExitProbe::fetchViaCurlDirect(o);
  EXPECT_FALSE(p.fetched);
  ASSERT_TRUE(p.error);
  EXPECT_NE(p.error->find("/nonexistent/curl"), std::string::npos) << *p.error;
}

TEST(CurlProbes, StopEndsAHangingCurl) {
  // The script sleeps 20 seconds before printing; the stop request after 100 ms must end the probe
  // well within 3 seconds.
  FakeCurl curl("", "", 0, "sleep 20\n");
  std::stop_source stop;
  ExitProbeOptions o = curl.options();
  o.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  TraceProbe p = ExitProbe::fetchViaCurlDirect(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(p.fetched);
}

// ---------------------------------------------------------------- fetchDirect

TEST(FetchDirect, FirstAttemptThatWorksIsTheOnlyOne) {
  FakeCurl curl(kPage, "", 0);
  EXPECT_TRUE(ExitProbe::fetchDirect(curl.options()).ok());
  EXPECT_EQ(curl.runs().size(), 1u);
}

TEST(FetchDirect, SecondAttemptGoesToTheResolverAddress) {
  // Fails unless it is the --resolve attempt.
  FakeCurl curl(kPage, "", 0, "case \"$*\" in *--resolve*) ;; *) exit 6 ;; esac\n");
  TraceProbe p = ExitProbe::fetchDirect(curl.options());
  EXPECT_TRUE(p.ok());
  auto runs = curl.runs();
  ASSERT_EQ(runs.size(), 1u);  // the failing first run exits before it logs
  EXPECT_EQ(runs[0].back(), "https://192.0.2.53/cdn-cgi/trace");
}

TEST(FetchDirect, URLLoadingAfterBothCurlsFail) {
  // The peer answers with status 503; the probe still takes the page's ip and loc.
  TracePeer peer({"-ip", "203.0.113.9", "-loc", "SG", "-status", "503"});
  ASSERT_GT(peer.port(), 0);
  FakeCurl curl("", "", 7);
  TraceProbe p = ExitProbe::fetchDirect(curl.options(peer.url()));
  // Both curl attempts exit 7 after logging, so two runs are recorded before URL loading takes
  // over.
  EXPECT_EQ(curl.runs().size(), 2u);
  EXPECT_TRUE(p.ok());  // the body counts whatever the status
  EXPECT_EQ(p.ip, "203.0.113.9");
  EXPECT_EQ(p.loc, "SG");
  EXPECT_NE(peer.nextRequest().find("request GET /cdn-cgi/trace"), std::string::npos);
}

TEST(FetchDirect, URLLoadingIgnoresProxyVariables) {
  TracePeer peer;
  ASSERT_GT(peer.port(), 0);
  // Both proxy variables point at ports nothing listens on; the probe only reaches the peer's
  // default address if it ignores them.
  ostrel::testing::ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(closedPort()));
  ostrel::testing::ScopedEnv all("ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(closedPort()));
  FakeCurl curl("", "", 7);
  EXPECT_EQ(ExitProbe::fetchDirect(curl.options(peer.url())).ip, "203.0.113.7");
}

TEST(FetchDirect, AllFailShowsTheFirstCurlError) {
  FakeCurl curl("", "", 7);
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/cdn-cgi/trace";
  TraceProbe p = ExitProbe::fetchDirect(curl.options(url));
  EXPECT_FALSE(p.fetched);
  // Curl and URL loading all fail; the error shown is the first curl's.
  EXPECT_EQ(p.error, "curl direct probe failed (7)");
}

TEST(FetchDirect, BadTraceURL) {
  FakeCurl curl("", "", 3);
  // The unclosed bracket makes the URL unusable, and the error names the URL rather than a curl
  // failure.
  TraceProbe p = ExitProbe::fetchDirect(curl.options("http://[::1/cdn-cgi/trace"));
  EXPECT_FALSE(p.fetched);
  EXPECT_EQ(p.error, "bad trace URL");
}

// ---------------------------------------------------------------- real curl

TEST(RealCurl, DirectAgainstTracePeer) {
  TracePeer peer({"-ip", "192.0.2.44", "-loc", "JP", "-colo", "NRT", "-warp", "off"});
  ASSERT_GT(peer.port(), 0);
  ExitProbeOptions o;
  o.traceURL = peer.url();
  TraceProbe p = ExitProbe::fetchViaCurlDirect(o);
  EXPECT_TRUE(p.fetched);
  // The page is fetched, but warp=off keeps the probe from counting as ok.
  EXPECT_FALSE(p.ok());  // warp=off
  EXPECT_EQ(p.ip, "192.0.2.44");
  EXPECT_EQ(p.loc, "JP");
  EXPECT_EQ(p.colo, "NRT");
  EXPECT_EQ(p.warp, "off");
}

// curl's page is held to the URL loading's limit: the probe ends as soon as
// the page outgrows it, long before curl's own time limit.
TEST(RealCurl, APageWithoutEndIsCutAtTheLimit) {
  EndlessOrigin origin;
  ExitProbeOptions o;
  o.traceURL = origin.url();
  auto start = std::chrono::steady_clock::now();
  TraceProbe p = ExitProbe::fetchViaCurlDirect(o);
  // The endless page must be cut off well within 8 seconds, with the error naming its size.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(p.fetched);
  EXPECT_EQ(p.error, "trace page too large");
}

TEST(RealCurl, RefusedConnectionReportsCurlsOwnLine) {
  ExitProbeOptions o;
  o.traceURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/cdn-cgi/trace";
  TraceProbe p = ExitProbe::fetchViaCurlDirect(o);
  EXPECT_FALSE(p.fetched);
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->starts_with("curl: (7)")) << *p.error;
}

TEST(RealCurl, ThroughSocksProxy) {
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  TracePeer peer;
  ASSERT_GT(peer.port(), 0);
  int socksPort = closedPort();
  Child::Options co;
  co.out = co.err = Child::Stream::Null;
  auto socks = Child::spawn("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socksPort)}, co);
  ASSERT_TRUE(socks) << socks.error().message();
  // Waits up to 200 tries, each a 50 ms TCP probe followed by a 10 ms sleep, for the proxy to
  // start listening.
  for (int i = 0; i < 200 && ExitProbe::measureTcpRtt("127.0.0.1", socksPort, 50) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  ExitProbeOptions o;
  o.traceURL = peer.url();
  TraceProbe p = ExitProbe::fetchViaCurlSocks(socksPort, o);
  EXPECT_TRUE(p.ok()) << p.error.value_or("");
  EXPECT_EQ(p.ip, "203.0.113.7");
  EXPECT_NE(peer.nextRequest().find("request GET /cdn-cgi/trace host=127.0.0.1:"), std::string::npos);

  EXPECT_EQ(ExitProbe::fetchViaCurlSocks(closedPort(), o).error.value_or("").substr(0, 9), "curl: (7)");
}

// ---------------------------------------------------------------- latency

TEST(Latency, UdpProbeIsAQuicInitialShape) {
  UdpResponder responder;
  // Two probes, so the two datagrams can be compared to each other.
  EXPECT_GE(ExitProbe::measureQuicUdpRtt("127.0.0.1", responder.port(), 1000), 1);
  EXPECT_GE(ExitProbe::measureQuicUdpRtt("127.0.0.1", responder.port(), 1000), 1);
  auto got = responder.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) {
    // Each datagram is 1200 bytes: fixed bytes at offsets 0 to 5 and 14 to 21, then zeros from 22
    // to the end, 1178 bytes.
    ASSERT_EQ(d.size(), 1200u);
    EXPECT_EQ(d.substr(0, 6), std::string("\xC0\x00\x00\x00\x01\x08", 6));
    EXPECT_EQ(d.substr(14, 8), std::string("\x00\x00\x44\x4C\x00\x00\x00\x01", 8));
    EXPECT_EQ(d.substr(22), std::string(1178, '\0'));
  }
  // Bytes 6 to 13 are the only part that varies, and it must differ between the two probes.
  EXPECT_NE(got[0].substr(6, 8), got[1].substr(6, 8));  // fresh connection IDs
}

TEST(Latency, UdpOverIPv6) {
  UdpResponder responder(AF_INET6);
  EXPECT_GE(ExitProbe::measureQuicUdpRtt("::1", responder.port(), 1000), 1);
}

TEST(Latency, FailuresAreMinusOne) {
  int closed = closedPort();
  auto start = std::chrono::steady_clock::now();
  // A probe to a closed UDP port must give -1 in under a second.
  EXPECT_EQ(ExitProbe::measureQuicUdpRtt("127.0.0.1", closed, 100), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(ExitProbe::measureTcpRtt("127.0.0.1", closed, 100), -1);
  EXPECT_EQ(ExitProbe::measureQuicUdpRtt("localhost", 443, 100), -1);  // numeric hosts only
  EXPECT_EQ(ExitProbe::measureTcpRtt("", 443, 100), -1);
  // A listener that never accepts still completes the handshake.
  int port = 0;
  // The listener never accepts, yet the kernel completes the handshake from its backlog, so a TCP
  // latency is still measured.
  UniqueFd listener = boundSocket(AF_INET, SOCK_STREAM, port);
  listen(listener.get(), 4);
  EXPECT_GE(ExitProbe::measureTcpRtt("127.0.0.1", port, 1000), 1);
  // A host is all of its text, not what comes before a NUL.
  EXPECT_EQ(ExitProbe::measureTcpRtt(std::string("127.0.0.1\0.example", 18), port, 1000), -1);
}

TEST(Gateways, TableEmbedsTheEndpointInTheNAT64Prefix) {
  // Row 0 is keyed none and holds the plain IPv4 endpoint; row 1 is keyed by the prefix text and
  // holds the endpoint in hex in the last 32 bits.
  auto rows = ExitProbe::gatewayTable("64:ff9b::/96", "162.159.198.1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "none");
  EXPECT_EQ(rows[0].host, "162.159.198.1");
  EXPECT_EQ(rows[0].port, 443);
  EXPECT_EQ(rows[1].key, "64:ff9b::/96");
  EXPECT_EQ(rows[1].host, "64:ff9b::a29f:c601");
  EXPECT_EQ(rows[1].port, 443);
  EXPECT_EQ(ExitProbe::gatewayTable("2001:db8:64::", "192.0.2.1")[1].host, "2001:db8:64::c000:201");
  // Called with only a prefix; a prefix that does not parse leaves the host of row 1 empty.
  EXPECT_EQ(ExitProbe::gatewayTable("not a prefix")[1].host, "");
}

TEST(Gateways, UdpThenTcpThenMinusOne) {
  UdpResponder udp;
  int tcpPort = 0;
  // The TCP port has no UDP socket, so the udp probe gets no answer and the row falls back to TCP.
  UniqueFd tcp = boundSocket(AF_INET, SOCK_STREAM, tcpPort);  // no UDP on this port
  listen(tcp.get(), 4);
  std::vector<GatewayTarget> rows = {
      {"udp", "127.0.0.1", udp.port()}, {"tcp", "127.0.0.1", tcpPort}, {"dead", "127.0.0.1", closedPort()}};
  auto start = std::chrono::steady_clock::now();
  auto latencies = ExitProbe::probeGateways(rows, 200);
  // With a 200 ms timeout per probe, finishing under 1500 ms shows the rows run at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));  // rows run at once
  ASSERT_EQ(latencies.size(), 3u);
  EXPECT_GE(latencies["udp"], 1);
  EXPECT_GE(latencies["tcp"], 1);
  EXPECT_EQ(latencies["dead"], -1);
  // Exactly one datagram arrived, so the row that answered over UDP was probed only once.
  EXPECT_EQ(udp.received().size(), 1u);
}

TEST(Gateways, BothKeysAlwaysPresent) {
  // A prefix that does not parse still gets a row of its own, keyed by its text, with -1.
  auto latencies = ExitProbe::probeAllGateways(50, "bad prefix", "127.0.0.1");
  ASSERT_EQ(latencies.size(), 2u);
  EXPECT_TRUE(latencies.contains("none"));
  EXPECT_EQ(latencies["bad prefix"], -1);
}

}  // namespace
}  // namespace ostrel::app
