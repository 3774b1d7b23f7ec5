// Exit probes. Every probe runs inside a private network namespace, so the
// service's public addresses are unreachable there and no probe leaves the
// machine; the NAT64 candidate's address is put on loopback to answer.
#include "daemon/exit_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/unique_fd.h"
#include "daemon/ctl_client.h"
#include "route_fixture.h"
#include "route_netns.h"

namespace ostrel::daemon {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::inPrivateNetns;
using ostrel::testing::ip;

// The NAT64 candidate's address. The namespaced tests put it on loopback so that a listener can
// answer for it, and Candidates expects the NAT64 host to carry it whatever the config holds.
const std::string kNat64Endpoint = "2602:fc59:b0:64::a29f:c601";

TEST(ExitProbes, Candidates) {
  EXPECT_EQ(nat64Form("64:ff9b::", *IpAddress::parse("192.0.2.1")), "64:ff9b::c000:201");
  EXPECT_EQ(nat64Form("64:ff9b::", *IpAddress::parse("10.0.0.1")), "64:ff9b::a00:1");
  // exitCandidates gives exactly two entries. The direct one comes first, under id "none", with
  // the endpoint joined to the port. The NAT64 one comes second.
  auto c = exitCandidates("162.159.198.9", 443);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "none");
  EXPECT_EQ(c[0].label, "直连");
  EXPECT_EQ(c[0].host, "162.159.198.9:443");
  EXPECT_EQ(c[1].id, service::kFremontNAT64Prefix);
  EXPECT_EQ(c[1].label, "美国 (Fremont)");
  // The NAT64 exit always reaches the service's own address, whatever the config says.
  EXPECT_EQ(c[1].host, "[" + kNat64Endpoint + "]:443");
}

// The direct exit "none" comes first whatever its time, even when it failed (-1) or when another
// exit answered faster. The rest follow in rising rttMs, with failures last. In the third case, d
// at 10 comes before c at 30, and b at -1 comes after both.
TEST(ExitProbes, SortPutsTheDirectExitFirstThenTheFastest) {
  struct Case {
    std::vector<ExitProbe> in;
    std::vector<std::string> want;
  } cases[] = {
      {{{"b", "", 1}, {"none", "", 50}}, {"none", "b"}},  // a faster NAT64 answer stays second
      {{{"b", "", -1}, {"none", "", -1}}, {"none", "b"}},
      {{{"b", "", -1}, {"c", "", 30}, {"none", "", -1}, {"d", "", 10}}, {"none", "d", "c", "b"}},
  };
  for (auto& c : cases) {
    sortExitProbes(c.in);
    std::vector<std::string> ids;
    for (const auto& p : c.in) ids.push_back(p.id);
    EXPECT_EQ(ids, c.want);
  }
}

// The error cases are a missing file, a missing or empty field, a wrong JSON type and malformed
// JSON. mkdtemp makes a fresh directory that is removed at the end.
TEST(ExitProbes, LoadVadroEndpointV4) {
  char tmpl[] = "/tmp/ostrel-probes-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = joinPath(dir, "config.json");
  // Nothing has been written to the path yet, so the load reports kFileNotFound rather than a
  // parse error.
  EXPECT_EQ(loadVadroEndpointV4(path).error().code(), kFileNotFound);
  struct Case {
    const char* json;
    const char* want;  // value, or the error's text
    bool ok;
  } cases[] = {
      {R"({"private_key": "c2VjcmV0", "endpoint_v4": "162.159.198.2", "endpoint_v6": "x"})", "162.159.198.2", true},
      {R"({"endpoint_v4": ""})", "no endpoint_v4", false},
      {R"({"private_key": "c2VjcmV0"})", "no endpoint_v4", false},
      {R"({"endpoint_v4": 5})", "json value of the wrong type", false},
      {R"({"private_key": "c2VjcmV0" "endpoint_v4": "162.159.198.2"})", "invalid json at offset 40", false},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file. The last case lacks the comma between its two members.
    ASSERT_TRUE(writeFileAtomic(path, c.json, 0600).ok());
    auto got = loadVadroEndpointV4(path);
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    // The want column holds the endpoint when the load succeeds and the error's message when it
    // fails, so one comparison covers both.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.json;
    if (!got) {
      // The private_key value appears in several inputs. No error text may echo it, including the
      // invalid-json one that reports where parsing stopped.
      EXPECT_EQ(got.error().message().find("c2VjcmV0"), std::string::npos) << "the key never shows";
    }
  }
  std::filesystem::remove_all(dir);
}

// Fills ss as sockaddr_in or sockaddr_in6, chosen by the address family, with the port in network
// order. Returns the length that bind needs. Other fields are left untouched, so callers pass
// zeroed storage.
socklen_t toSockaddr(const IpAddress& a, int port, sockaddr_storage& ss) {
  if (a.isV4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin_addr, a.bytes(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa->sin6_addr, a.bytes(), 16);
  return sizeof *sa;
}

// A listening TCP socket on addr:port (port 0: any); its port.
UniqueFd listenOn(const std::string& addr, int& port) {
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(*IpAddress::parse(addr), port, ss);
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // On any failure it returns an empty fd and leaves port as passed in; callers must check the fd.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) return {};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// The system resolver's servers, each put on loopback with a UDP socket and
// a TCP listener that never answer: every name lookup waits for the
// resolver's own time-outs, seconds beyond any probe's bound.
struct SilentResolver {
  std::vector<UniqueFd> sockets;
  std::string failure;

  SilentResolver() {
    std::vector<std::string> servers;
    for (const auto& line : splitLines(readFile("/etc/resolv.conf").valueOr(""))) {
      auto words = fields(line);
      // Only "nameserver" lines with a value count; every other resolv.conf line is ignored.
      if (words.size() >= 2 && words[0] == "nameserver") servers.push_back(words[1]);
    }
    if (servers.empty()) servers.push_back("127.0.0.1");  // glibc's own default
    for (const auto& server : servers) {
      auto addr = IpAddress::parse(server);
      // An entry that does not parse as an address is skipped without adding to failure.
      if (!addr) continue;
      // Binding a non-loopback server address needs that address on an interface. Adding it to lo
      // inside the private namespace makes it local. ip() returns error text, which is collected
      // in failure so the test can check it.
      if (!addr->isLoopback()) failure += ip({"addr", "add", server + (addr->isV4() ? "/32" : "/128"), "dev", "lo"});
      int port = 53;
      // Both sockets are stored even when empty; the loop below turns an empty one into a failure.
      sockets.push_back(listenOn(server, port));
      // The UDP socket is bound but never read, so queries to port 53 sit unanswered.
      sockets.push_back(udpOn(*addr));
    }
    for (const auto& s : sockets)
      if (!s) failure += "a silent resolver socket could not be made; ";
  }
  static UniqueFd udpOn(const IpAddress& a) {
    sockaddr_storage ss{};
    socklen_t len = toSockaddr(a, 53, ss);
    UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
    return fd;
  }
};

// A name whose resolver never answers: the probe ends at its bound, and
// lookups given up on are few however many probes give up.
TEST(TcpRTT, ANameIsLookedUpWithinTheProbesBound) {
  std::vector<ProbeOutcome> first;
  std::chrono::steady_clock::duration took{};
  std::optional<Error> refusal;
  int tries = 0;
  // inPrivateNetns runs the lambda in a fresh namespace and returns a non-empty text when that
  // could not be done. An ASSERT inside only leaves the lambda.
  auto failure = inPrivateNetns([&] {
    SilentResolver resolver;
    ASSERT_EQ(resolver.failure, "");
    auto begin = std::chrono::steady_clock::now();
    first = probeAll({"endpoint.example.test:443"}, 300ms);
    took = std::chrono::steady_clock::now() - begin;
    auto refused = [&] { return refusal && refusal->message().ends_with("still wait for the resolver"); };
    // Each 20ms probe gives up while its lookup still waits, leaving one more lookup pending. The
    // loop runs up to 40 probes until one is refused with the "still wait" error instead of
    // starting another lookup. tries is printed if no probe was ever refused.
    for (tries = 0; tries < 40 && !refused(); ++tries) refusal = probeAll({"endpoint.example.test:443"}, 20ms)[0].lookupError;
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rttMs, -1);
  ASSERT_TRUE(first[0].lookupError);
  EXPECT_EQ(first[0].lookupError->message(), "lookup endpoint.example.test: timed out");
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(refusal) << tries;
  EXPECT_EQ(refusal->message(), "lookup endpoint.example.test: earlier lookups still wait for the resolver");
}

TEST(TcpRTT, AnswersRefusalsAndTheTimeLimit) {
  // Each value starts at -2, so a value the lambda never wrote is told apart from -1, the failure
  // result.
  int64_t open = -2, closed = -2, silent = -2, bad = -2;
  std::chrono::steady_clock::duration silentTook{};
  auto failure = inPrivateNetns([&] {
    int port = 0;
    UniqueFd l = listenOn("127.0.0.1", port);
    ASSERT_TRUE(l);
    // Connecting completes through the listen backlog without any accept, so a plain listener is
    // enough to be measured.
    open = tcpRTT("127.0.0.1:" + std::to_string(port), 3000ms);
    l.reset();
    // Nothing listens on the port after reset, so the loopback connect is refused and tcpRTT gives
    // -1 without waiting.
    closed = tcpRTT("127.0.0.1:" + std::to_string(port), 3000ms);
    // A neighbour that never answers: the SYN waits for ARP until the limit.
    ASSERT_EQ(ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys1"}), "");
    ASSERT_EQ(ip({"link", "set", "phys0", "up"}), "");
    ASSERT_EQ(ip({"addr", "add", "192.0.2.2/24", "dev", "phys0"}), "");
    auto begin = std::chrono::steady_clock::now();
    silent = tcpRTT("192.0.2.99:443", 200ms);
    silentTook = std::chrono::steady_clock::now() - begin;
    // "no port" is not in host:port form, so tcpRTT fails without connecting.
    bad = tcpRTT("no port", 200ms);
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_GE(open, 0);
  EXPECT_LT(open, 1000);
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(silent, -1);
  // The silent probe must last at least its 200ms bound and end well before 1500ms.
  EXPECT_GE(silentTook, 200ms);
  EXPECT_LT(silentTook, 1500ms);
  EXPECT_EQ(bad, -1);
}

// "probe-exits" through the daemon's own control socket.
class ProbeExitsCommand : public testing::RouteFixture {
 protected:
  // Dials the daemon's control socket once. On failure it records the error and returns a default
  // Reply, so later checks fail instead of reading an error as a value.
  Reply probe() {
    auto reply = dialOnce(d->sock, "probe-exits", {});
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
    return reply.ok() ? *reply : Reply{};
  }
  void writeVadroConfig(const std::string& json) { ASSERT_TRUE(writeFileAtomic(d->vadroConfig, json, 0600).ok()); }
};

// Turns a reply into (id, answered) pairs, keeping the daemon's order; answered means rttMs is 0
// or more.
std::vector<std::pair<std::string, bool>> answered(const Reply& r) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : r.exitProbes) out.emplace_back(p.id, p.rttMs >= 0);
  return out;
}

// endpoint_v4 a name that the resolver never answers: the reply comes
// within the probe's bound, the NAT64 exit measured, the direct one failed,
// and the log says why.
TEST_F(ProbeExitsCommand, ANameThatNeverResolvesHoldsUpNeitherTheReplyNorTheOtherExit) {
  Reply r;
  std::chrono::steady_clock::duration took{};
  auto failure = inPrivateNetns([&] {
    SilentResolver resolver;
    ASSERT_EQ(resolver.failure, "");
    ASSERT_EQ(ip({"-6", "addr", "add", kNat64Endpoint + "/128", "dev", "lo"}), "");
    int port = 0;
    UniqueFd nat64 = listenOn(kNat64Endpoint, port);
    ASSERT_TRUE(nat64);
    // Both candidates probe this one port. The direct exit never gets as far as connecting,
    // because its name never resolves.
    d->seams.exitProbePort = port;
    d->seams.exitProbeTimeout = 300ms;
    writeVadroConfig(R"({"endpoint_v4": "endpoint.example.test"})");
    std::thread server([this] { (void)d->Serve(); });
    // Waits up to 400 × 5ms, that is 2s, for the server to answer ping before the probe is timed.
    for (int i = 0; i < 400 && !dialOnce(d->sock, "ping", {}).ok(); ++i) std::this_thread::sleep_for(5ms);
    auto begin = std::chrono::steady_clock::now();
    r = probe();
    took = std::chrono::steady_clock::now() - begin;
    // Stopping before the join lets Serve return; otherwise the thread would outlive the lambda
    // and its namespace.
    d->stopServing();
    server.join();
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, "exit probes done");
  using P = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(answered(r), (P{{"none", false}, {service::kFremontNAT64Prefix, true}}));
  EXPECT_LT(took, 3s);
  auto logged = logs.first("WARN", "exit probe failed");
  EXPECT_NE(logged.find("id=none"), std::string::npos) << logged;
  EXPECT_NE(logged.find("lookup endpoint.example.test: timed out"), std::string::npos) << logged;
}

TEST_F(ProbeExitsCommand, ProbesBothExitsDirectFirst) {
  Reply both, directClosed, noConfig;
  auto failure = inPrivateNetns([&] {
    ASSERT_EQ(ip({"-6", "addr", "add", kNat64Endpoint + "/128", "dev", "lo"}), "");
    int port = 0;
    UniqueFd direct = listenOn("127.0.0.1", port);
    // The first call set port to the kernel's choice, so this listener takes the same number, and
    // one exitProbePort reaches both exits.
    UniqueFd nat64 = listenOn(kNat64Endpoint, port);
    ASSERT_TRUE(direct && nat64);
    d->seams.exitProbePort = port;
    writeVadroConfig(R"({"endpoint_v4": "127.0.0.1"})");

    std::thread server([this] { (void)d->Serve(); });
    for (int i = 0; i < 400 && !dialOnce(d->sock, "ping", {}).ok(); ++i) std::this_thread::sleep_for(5ms);
    both = probe();
    // Closing the direct listener makes only the direct exit fail, while NAT64 still answers.
    direct.reset();
    directClosed = probe();
    std::filesystem::remove(d->vadroConfig);  // the service's own address: unreachable here
    noConfig = probe();
    d->stopServing();
    server.join();
  });
  if (!failure.empty()) GTEST_SKIP() << failure;

  using P = std::vector<std::pair<std::string, bool>>;
  const std::string fremont = service::kFremontNAT64Prefix;
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.msg, "exit probes done");
  EXPECT_TRUE(both.status.has_value());
  EXPECT_EQ(answered(both), (P{{"none", true}, {fremont, true}}));
  EXPECT_EQ(answered(directClosed), (P{{"none", false}, {fremont, true}}));
  // Without a config, the direct probe targets the service's own address, which is unreachable in
  // the namespace; NAT64 is still measured and the labels stay the same.
  EXPECT_EQ(answered(noConfig), (P{{"none", false}, {fremont, true}}));
  ASSERT_EQ(noConfig.exitProbes.size(), 2u);
  EXPECT_EQ(noConfig.exitProbes[0].rttMs, -1);
  EXPECT_EQ(noConfig.exitProbes[1].label, "美国 (Fremont)");
}

}  // namespace
}  // namespace ostrel::daemon
