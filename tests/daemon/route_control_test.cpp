/*
 * Exercises the daemon's route control against the fixture's simulated route(8), which records
 * each argument list, keeps a routing table, and reads writeSim files that make chosen commands
 * fail, hang or report a gateway. Pure parsers are checked first, then single route runs, the
 * assertRouting batch, the endpoint pin, the clean-ups and the capped direct-domain pins. Each
 * case works in order: writeConfig for excludes and China direct, then tunnelUp for interface,
 * generation and endpoint, then the call under test. Results are read back through routeCalls,
 * simTable, logs and the daemon's counters, while seams on d shorten limits or inject lookups and
 * hooks.
 */
#include "daemon/route_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "daemon/route_tables.h"
#include "route_fixture.h"

namespace ostrel::daemon {
namespace {

using testing::Args;
using testing::recordKeys;
using testing::RouteFixture;
using testing::tableKeys;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Not;

// ------------------------------------------------------------ pure helpers

TEST(ParseEndpointHost, Forms) {
  // parseEndpointHost trims the text and drops a port and its brackets. It gives a bare IPv6
  // address in canonical form instead of splitting it at its last colon, and blank input gives an
  // empty string.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"162.159.198.1:443", "162.159.198.1"},
      {" [2606:4700:103::1]:443 ", "2606:4700:103::1"},
      {"engage.cloudflareclient.com:443", "engage.cloudflareclient.com"},
      {"2606:4700:0103:0:0::1", "2606:4700:103::1"},  // a bare IPv6 address: canonical
      {"162.159.198.1", "162.159.198.1"},
      {"example.org", "example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEndpointHost(c.in), c.want) << c.in;
}

// parseGatewayOutput takes the first "gateway:" line's value, trimmed, with any zone such as %en0
// kept; a second gateway line is ignored. An empty value or no gateway line at all gives an empty
// string.
TEST(ParseGatewayOutput, ReadsMacOSGetOutput) {
  const char* macos =
      "   route to: default\n"
      "destination: default\n"
      "       mask: default\n"
      "    gateway: 192.168.1.1\n"
      "  interface: en0\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n";
  EXPECT_EQ(parseGatewayOutput(macos), "192.168.1.1");
  EXPECT_EQ(parseGatewayOutput("\tgateway:   fe80::1%en0  \n    gateway: 10.0.0.1\n"), "fe80::1%en0");
  EXPECT_EQ(parseGatewayOutput("    gateway:\n"), "");
  EXPECT_EQ(parseGatewayOutput("  interface: utun3\n"), "");
  EXPECT_EQ(parseGatewayOutput(""), "");
}

// ------------------------------------------------------------ route(8) runs

Args edit(std::initializer_list<const char*> args) { return Args(args.begin(), args.end()); }

// Each lookup runs route get again, so four calls make four runs and none is cached.
// routeCalls(true) here also lists the get queries. Without a simulated IPv6 default the get fails
// and gives "", route.gateway6 supplies one, and setGateway("") empties the IPv4 answer.
TEST_F(RouteFixture, GatewaysComeFromRouteGet) {
  EXPECT_EQ(d->gateway(), "192.168.1.1");
  EXPECT_EQ(d->gateway6(), "");  // no IPv6 default: route(8) fails
  writeSim("route.gateway6", "fe80::1%en0 en0\n");
  EXPECT_EQ(d->gateway6(), "fe80::1%en0");
  setGateway("");
  EXPECT_EQ(d->gateway(), "");
  EXPECT_EQ(routeCalls(true), (std::vector<Args>{edit({"-n", "get", "default"}),
                                                 edit({"-n", "get", "-inet6", "default"}),
                                                 edit({"-n", "get", "-inet6", "default"}),
                                                 edit({"-n", "get", "default"})}));
}

// An interface argument replaces the gateway with -interface. A delete passes neither a gateway
// nor an interface. IPv6 routes put -inet6 before -net or -host, and a spec without a prefix is a
// -host.
TEST_F(RouteFixture, ApplyRouteArgumentsAndIgnoredAnswers) {
  auto spec = [](const char* t) { return *parseRouteSpec(t); };
  d->applyRoute(false, spec("203.0.113.7"), "192.168.1.1", "");
  // The simulated table already holds this host, so the repeated add meets File exists; the final
  // check shows it is not logged as a failure.
  d->applyRoute(false, spec("203.0.113.7"), "192.168.1.1", "");  // File exists
  d->applyRoute(false, spec("0.0.0.0/1"), "192.168.1.1", "utun4");  // the interface wins
  d->applyRoute(true, spec("27.34.0.0/12"), "192.168.1.1", "utun4");  // a delete carries neither
  d->applyRoute(true, spec("2001:db8::/32"), "", "");
  d->applyRoute(true, spec("2001:db8::9"), "", "");
  EXPECT_EQ(routeCalls(), (std::vector<Args>{
                              edit({"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}),
                              edit({"-n", "add", "-host", "203.0.113.7", "192.168.1.1"}),
                              edit({"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun4"}),
                              edit({"-n", "delete", "-net", "27.34.0.0/12"}),
                              edit({"-n", "delete", "-inet6", "-net", "2001:db8::/32"}),
                              edit({"-n", "delete", "-inet6", "-host", "2001:db8::9"}),
                          }));
  EXPECT_TRUE(logs.records("WARN", "route failed").empty()) << "File exists and not in table are success";
}

TEST_F(RouteFixture, OtherFailuresAreLoggedAndTheBatchGoesOn) {
  // The first line of route.fail names the destination that fails; the second is the error text
  // route(8) prints.
  writeSim("route.fail", "10.0.0.0/8\nroute: writing to routing socket: Network is unreachable\n");
  tunnelUp("utun4", 3);
  d->assertRouting("utun4", 3);
  auto failed = logs.records("WARN", "route failed");
  ASSERT_EQ(failed.size(), 3u);  // its change, then the delete and the add in its place
  EXPECT_NE(failed[0].find("verb=change dst=10.0.0.0/8"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("verb=delete dst=10.0.0.0/8"), std::string::npos) << failed[1];
  EXPECT_NE(failed[2].find("verb=add dst=10.0.0.0/8 gw=192.168.1.1 iface=\"\" err=\"exit status 1: "
                           "route: writing to routing socket: Network is unreachable\""),
            std::string::npos)
      << failed[2];
  // A failing destination does not end the batch: the last command is still the add for the final
  // private network, and the assertion still counts.
  EXPECT_EQ(routeCalls().back(), edit({"-n", "add", "-net", "100.100.100.100/32", "192.168.1.1"}));
  EXPECT_EQ(d->statAsserts.load(), 1);
}

// ------------------------------------------------------------ the batch

// A route put in place: changed where it stands, so that it is never
// missing, and added when it was not there yet.
std::vector<Args> placed(const std::string& kind, const std::string& dst, const std::string& via, bool wasThere,
                         bool viaIface = false) {
  // When wasThere is true, a single change moves the route in place. Otherwise the change fails as
  // not in table and an add follows. viaIface puts -interface before the target.
  Args tail{kind, dst};
  if (viaIface) tail.push_back("-interface");
  tail.push_back(via);
  auto with = [&](const char* verb) {
    Args a{"-n", verb};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  if (wasThere) return {with("change")};
  return {with("change"), with("add")};
}

void append(std::vector<Args>& to, std::vector<Args> more) { to.insert(to.end(), more.begin(), more.end()); }

TEST_F(RouteFixture, BatchRunsTheExactCommandLines) {
  FileConfig cfg;
  cfg.Excludes = {"203.0.113.7", "2001:db8::/32", "example.org", "198.51.100.0/24"};
  writeConfig(cfg);
  tunnelUp("utun4", 7);
  d->assertRouting("utun4", 7);

  // Expected order: the endpoint host, then the two /1 halves via the tunnel, then the five
  // private networks via the physical gateway, then the excludes in config order.
  const std::string gw = "192.168.1.1";
  auto batch = [&](bool again) {
    std::vector<Args> want;
    append(want, placed("-host", "162.159.198.1", gw, again));
    append(want, placed("-net", "0.0.0.0/1", "utun4", again, true));
    append(want, placed("-net", "128.0.0.0/1", "utun4", again, true));
    for (const char* n : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "100.100.100.100/32"})
      append(want, placed("-net", n, gw, again));
    // example.org is a name, so it adds no command between the IPv4 host and the IPv6 network.
    append(want, placed("-host", "203.0.113.7", gw, again));
    want.push_back({"-n", "delete", "-inet6", "-net", "2001:db8::/32"});  // IPv6 excludes are only deleted
    append(want, placed("-net", "198.51.100.0/24", gw, again));
    return want;
  };
  // The simulated table starts empty, so every route takes a change and an add.
  EXPECT_EQ(routeCalls(), batch(false));
  EXPECT_EQ(d->pinnedEndpoint, "162.159.198.1");
  EXPECT_EQ(d->statAsserts.load(), 1);
  EXPECT_EQ(logs.records("INFO", "routing asserted").size(), 1u);
  EXPECT_NE(logs.first("INFO", "routing asserted").find("tun=utun4 gw=192.168.1.1 gen=7 ep=162.159.198.1 china_direct=false"),
            std::string::npos);

  // A second batch of the same generation changes every route in place and counts again.
  clearCalls();
  // Every route from the first batch is now in the table, so each is placed by one change.
  d->assertRouting("utun4", 7);
  EXPECT_EQ(routeCalls(), batch(true));
  EXPECT_EQ(d->statAsserts.load(), 2);
  EXPECT_TRUE(logs.records("WARN", "route failed").empty());
}

TEST_F(RouteFixture, ChinaDirectAddsTheBuiltInNetworksAsWritten) {
  FileConfig cfg;
  cfg.ChinaDirect = true;
  writeConfig(cfg);
  tunnelUp("utun4", 1);
  d->assertRouting("utun4", 1);
  auto calls = routeCalls();
  // 2 × (1 + 2 + 5 + 51) = 118: the endpoint, the two halves, the five private networks and the 51
  // built-in networks each take a change and an add on an empty table. The last 102 commands are
  // the China networks.
  ASSERT_EQ(calls.size(), 2u * (1 + 2 + 5 + 51));
  std::vector<Args> china(calls.end() - 102, calls.end());
  for (size_t i = 0; i < 51; ++i) {
    EXPECT_EQ(china[2 * i], (Args{"-n", "change", "-net", chinaBuiltin()[i], "192.168.1.1"}));
    EXPECT_EQ(china[2 * i + 1], (Args{"-n", "add", "-net", chinaBuiltin()[i], "192.168.1.1"}));
  }
  EXPECT_EQ(china[2 * 46 + 1], (Args{"-n", "add", "-net", "27.34.0.0/12", "192.168.1.1"}));
  EXPECT_NE(logs.first("INFO", "routing asserted").find("china_direct=true"), std::string::npos);
}

TEST_F(RouteFixture, StaleOrMismatchedBatchesDoNothing) {
  struct Case {
    const char* iface;
    uint64_t gen;
    bool on;
  } cases[] = {{"utun4", 4, true}, {"utun9", 5, true}, {"utun4", 5, false}};
  for (const auto& c : cases) {
    tunnelUp("utun4", 5);
    {
      // tunnelOn is written under tmu, the lock that guards the tunnel slot.
      std::lock_guard lock(d->tmu);
      d->tunnelOn = c.on;
    }
    d->assertRouting(c.iface, c.gen);
  }
  // An empty interface and generation 0 are refused too, but without a stale-slot line (three
  // records only) and without any route run, not even a gateway query.
  d->assertRouting("", 5);
  d->assertRouting("utun4", 0);
  EXPECT_TRUE(routeCalls(true).empty());
  auto stale = logs.records("INFO", "assertRouting skipped: stale slot");
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_NE(stale[1].find("want_iface=utun9 want_gen=5 have_iface=utun4 have_gen=5 on=true"), std::string::npos);
  EXPECT_NE(stale[2].find("on=false"), std::string::npos);
  EXPECT_EQ(d->statAsserts.load(), 0);
}

TEST_F(RouteFixture, GenerationRaisedBeforeRmuTurnsTheBatchIntoNothing) {
  tunnelUp("utun4", 5);
  // beforeRouteLock runs just before the batch takes rmu. Raising routeGen there acts as a stop
  // that wins the race. The batch then ends silently, with no command, pin, count or log line of
  // either kind.
  d->seams.beforeRouteLock = [this] { d->routeGen.fetch_add(1); };  // a stop slips in
  d->assertRouting("utun4", 5);
  EXPECT_TRUE(routeCalls().empty());
  EXPECT_EQ(d->statAsserts.load(), 0);
  EXPECT_EQ(d->pinnedEndpoint, "");
  EXPECT_TRUE(logs.records("INFO", "routing asserted").empty());
  EXPECT_TRUE(logs.records("INFO", "assertRouting skipped: stale slot").empty());
}

TEST_F(RouteFixture, NoGatewaySkipsTheBatch) {
  setGateway("");
  tunnelUp("utun4", 2);
  d->assertRouting("utun4", 2);
  EXPECT_TRUE(routeCalls().empty());
  // A missing IPv4 gateway is logged once and no route command runs.
  EXPECT_EQ(logs.records("WARN", "assertRouting skipped: no IPv4 gateway").size(), 1u);
}

// ------------------------------------------------------------ endpoint pin

TEST_F(RouteFixture, PinEndpointDirect) {
  // An empty interface does not stop the pin; only the generation is compared.
  tunnelUp("", 3);
  // Generation 2 is stale and 0 is refused; routeCalls(true) shows that neither ran route(8), not
  // even for a gateway query.
  d->pinEndpointDirect(2);  // stale
  d->pinEndpointDirect(0);
  EXPECT_TRUE(routeCalls(true).empty());
  d->pinEndpointDirect(3);
  EXPECT_EQ(routeCalls(), placed("-host", "162.159.198.1", "192.168.1.1", false));
  EXPECT_EQ(d->pinnedEndpoint, "162.159.198.1");
  EXPECT_NE(logs.first("INFO", "endpoint pinned").find("ep=162.159.198.1 gw=192.168.1.1 gen=3"),
            std::string::npos);

  clearCalls();
  // Without a gateway the pin is skipped with a WARN line, and no command runs.
  setGateway("");
  d->pinEndpointDirect(3);
  EXPECT_TRUE(routeCalls().empty());
  EXPECT_NE(logs.first("WARN", "endpoint pin skipped").find("gw=\"\" ep=162.159.198.1 gen=3"),
            std::string::npos);
}

TEST_F(RouteFixture, IPv6EndpointIsPinnedThroughTheIPv6Gateway) {
  // An IPv6 endpoint is pinned only through the IPv6 gateway. While there is none the pin is
  // skipped, not sent through 192.168.1.1.
  tunnelUp("utun4", 3, "[2602:fc59:b0:64::a29f:c601]:443");
  d->pinEndpointDirect(3);
  EXPECT_TRUE(routeCalls().empty());
  EXPECT_EQ(logs.records("WARN", "endpoint pin skipped").size(), 1u);
  writeSim("route.gateway6", "fe80::1%en0\n");
  d->pinEndpointDirect(3);
  EXPECT_EQ(routeCalls(), (std::vector<Args>{
                              {"-n", "change", "-inet6", "-host", "2602:fc59:b0:64::a29f:c601", "fe80::1%en0"},
                              {"-n", "add", "-inet6", "-host", "2602:fc59:b0:64::a29f:c601", "fe80::1%en0"},
                          }));
}

TEST_F(RouteFixture, ResolveEndpointIP) {
  std::vector<std::string> asked;
  std::vector<IpAddress> answers;
  // The lookupHost seam records each name asked and returns whatever answers holds at that moment.
  d->seams.lookupHost = [&](const std::string& host) {
    asked.push_back(host);
    return answers;
  };
  auto ip = [](const char* t) { return *IpAddress::parse(t); };
  tunnelUp("", 1, "");
  answers = {ip("2001:db8::1"), ip("::ffff:192.0.2.9"), ip("192.0.2.10")};
  EXPECT_EQ(d->resolveEndpointIP(), "192.0.2.9");  // a mapped answer counts as IPv4
  // With no IPv4 answer the first IPv6 one is used, and no answers give an empty string.
  answers = {ip("2001:db8::1"), ip("2001:db8::2")};
  EXPECT_EQ(d->resolveEndpointIP(), "2001:db8::1");
  answers = {};
  EXPECT_EQ(d->resolveEndpointIP(), "");
  // With an empty endpoint, the service's default host name was asked each of the three times.
  EXPECT_EQ(asked, (std::vector<std::string>(3, service::kEndpointHost)));

  // From host:port, only the name is looked up.
  tunnelUp("", 1, "edge.example:443");
  answers = {ip("192.0.2.11")};
  EXPECT_EQ(d->resolveEndpointIP(), "192.0.2.11");
  EXPECT_EQ(asked.back(), "edge.example");
  // A literal address, even a bracketed mapped one, comes back in IPv4 form without a lookup, so
  // asked stays at 4.
  tunnelUp("", 1, "[::ffff:162.159.198.1]:443");
  EXPECT_EQ(d->resolveEndpointIP(), "162.159.198.1");
  EXPECT_EQ(asked.size(), 4u) << "an address is not looked up";
}

// ------------------------------------------------------------ clean-ups

TEST_F(RouteFixture, ClearRoutingDeletesEverythingAndForgetsThePins) {
  FileConfig cfg;
  cfg.Excludes = {"203.0.113.7", "2001:db8::/32", "example.org"};
  writeConfig(cfg);
  {
    // The pins are set under rmu, the lock that guards pinnedEndpoint and directPins.
    std::lock_guard lock(d->rmu);
    d->pinnedEndpoint = "162.159.198.1";
    d->directPins.touch("198.51.100.9");
    d->directPins.touch("2001:db8::9");
  }
  d->clearRouting();
  // Deletes run in this order: the IPv4 and IPv6 halves, the private networks, the pinned
  // endpoint, the excludes (skipping the name example.org) and the direct pins, with -inet6 for
  // each IPv6 target.
  std::vector<Args> want = {
      {"-n", "delete", "-net", "0.0.0.0/1"},         {"-n", "delete", "-net", "128.0.0.0/1"},
      {"-n", "delete", "-inet6", "-net", "::/1"},    {"-n", "delete", "-inet6", "-net", "8000::/1"},
      {"-n", "delete", "-net", "10.0.0.0/8"},        {"-n", "delete", "-net", "172.16.0.0/12"},
      {"-n", "delete", "-net", "192.168.0.0/16"},    {"-n", "delete", "-net", "100.64.0.0/10"},
      {"-n", "delete", "-net", "100.100.100.100/32"}, {"-n", "delete", "-inet6", "-net", "fd7a:115c:a1e0::/48"},
      {"-n", "delete", "-host", "162.159.198.1"},    {"-n", "delete", "-host", "203.0.113.7"},
      {"-n", "delete", "-inet6", "-net", "2001:db8::/32"}, {"-n", "delete", "-host", "198.51.100.9"},
      {"-n", "delete", "-inet6", "-host", "2001:db8::9"},
  };
  EXPECT_EQ(routeCalls(), want);
  EXPECT_EQ(d->pinnedEndpoint, "");
  EXPECT_TRUE(d->directPins.empty());
  EXPECT_EQ(logs.records("INFO", "routing cleared").size(), 1u);
  EXPECT_TRUE(logs.records("WARN", "route failed").empty());

  // The split clean-up keeps the pin; with China direct on it deletes the 51 networks too.
  cfg.ChinaDirect = true;
  writeConfig(cfg);
  clearCalls();
  {
    std::lock_guard lock(d->rmu);
    d->pinnedEndpoint = "162.159.198.1";
  }
  d->clearSplitDefault();
  auto calls = routeCalls();
  // 15 − 3 + 51 = 63. The endpoint host is kept, and the two direct pins were already forgotten by
  // clearRouting, so those three deletes drop out; the 51 China deletes come in.
  EXPECT_EQ(calls.size(), want.size() - 3 + 51);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"-n", "delete", "-host", "162.159.198.1"}), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"-n", "delete", "-net", "27.34.0.0/12"}), 1);
  EXPECT_EQ(d->pinnedEndpoint, "162.159.198.1");
  EXPECT_EQ(logs.records("INFO", "split-default cleared (endpoint pin kept)").size(), 1u);
}

TEST_F(RouteFixture, ADefaultRouteFromAnOlderFileIsNeverTouched) {
  writeSim("route.gateway6", "fe80::1%en0\n");
  FileConfig cfg;
  cfg.Excludes = {"0.0.0.0/0", "::/0", "203.0.113.7"};
  writeConfig(cfg);
  tunnelUp("utun4", 1);
  d->assertRouting("utun4", 1);
  d->clearSplitDefault();
  d->clearRouting();
  auto calls = routeCalls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_THAT(c, Not(AnyOf(Contains("0.0.0.0/0"), Contains("::/0"))));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"-n", "delete", "-host", "203.0.113.7"}), 2);
}

// An entry that reached the file with a NUL in it is no address or network
// in any batch or clean-up.
TEST_F(RouteFixture, AnExcludeHoldingANulIsNoRoute) {
  FileConfig cfg;
  cfg.Excludes = {std::string("10.9.8.7\0evil", 13), std::string("::\0/0", 5), "203.0.113.7"};
  writeConfig(cfg);
  tunnelUp("utun4", 1);
  d->assertRouting("utun4", 1);
  d->clearRouting();
  auto calls = routeCalls();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_THAT(c, Not(AnyOf(Contains("10.9.8.7"), Contains("::/0"))));
  EXPECT_THAT(calls, Contains(Args{"-n", "delete", "-host", "203.0.113.7"}));
}

// A wedged route(8) is killed at its limit: the clean-up goes on with the
// next command, and a gateway lookup gives none.
TEST_F(RouteFixture, AHungRouteEndsAtItsTimeLimit) {
  // route.hang names the command that should hang; 300ms is the limit after which the daemon kills
  // route(8).
  d->seams.routeTimeLimit = std::chrono::milliseconds(300);
  struct Case {
    const char* hangOn;
    std::function<void()> run;
  } cases[] = {
      {"delete -net 128.0.0.0/1", [&] { d->clearRouting(); }},
      {"get default", [&] { EXPECT_EQ(d->gateway(), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hangOn);
    writeSim("route.hang", std::string(c.hangOn) + "\n");
    auto ran = std::async(std::launch::async, c.run);
    // Waits at most 10s; if bounded is false, the daemon's own limit did not end the run.
    bool bounded = ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Removing the hang file ends a run that is still hung; get then waits for the call and passes
    // on anything it threw.
    std::filesystem::remove(joinPath(dir, "route.hang"));  // lets a hung call go on, so the test ends
    ran.get();
    EXPECT_TRUE(bounded);
  }
  auto failed = logs.records("WARN", "route failed");
  // Only the hung delete logs "route failed". The hung gateway query gives an empty gateway
  // without such a line.
  ASSERT_EQ(failed.size(), 1u) << join(logs.lines(), "\n");
  EXPECT_NE(failed[0].find("verb=delete dst=128.0.0.0/1 gw=\"\" iface=\"\" err=\"timed out after 300ms\""),
            std::string::npos)
      << failed[0];
  auto calls = routeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Args{"-n", "delete", "-inet6", "-net", "::/1"}), 1)
      << "the clean-up went on";
  EXPECT_EQ(logs.records("INFO", "routing cleared").size(), 1u);
}

TEST_F(RouteFixture, BatchThenClearLeavesTheTableEmpty) {
  FileConfig cfg;
  cfg.Excludes = {"203.0.113.7"};
  writeConfig(cfg);
  tunnelUp("utun4", 1);
  d->pinEndpointDirect(1);
  d->assertRouting("utun4", 1);
  // 1 + 2 + 5 + 1 = 9 rows: the endpoint pin, the two halves, the five private networks and the
  // one exclude host.
  EXPECT_EQ(splitLines(simTable()).size(), 1u + 2 + 5 + 1);
  d->clearRouting();
  EXPECT_EQ(simTable(), "");
  EXPECT_TRUE(logs.records("WARN", "route failed").empty());
}

// ------------------------------------------------------------ direct-domain pins

std::vector<std::string> pinOrder(Daemon& d) {
  // Copies the pins under rmu, in the order the tests read as oldest first.
  std::lock_guard lock(d.rmu);
  return {d.directPins.begin(), d.directPins.end()};
}

// At the cap the oldest pin goes, its route with it; a pin made again counts
// as new, and an answer with more addresses than the cap keeps its first ones.
TEST_F(RouteFixture, TheOldestPinMakesRoomAtTheCap) {
  ASSERT_TRUE(mkdirAll(joinPath(dir, "daemon"), 0755));  // for the record
  // A cap of 3 makes eviction happen after the third distinct pin.
  d->seams.directPinCap = 3;
  tunnelUp("utun4", 2);
  d->pinDirect({"198.51.100.1", "198.51.100.2"});
  d->pinDirect({"198.51.100.3"});
  // Pinning .1 again makes it the newest, giving .2, .3, .1, so .2 becomes the oldest.
  d->pinDirect({"198.51.100.1"});
  clearCalls();
  d->pinDirect({"198.51.100.4"});
  // The evicted .2 loses its route first. The new pin is then placed by a delete followed by an
  // add, not by a change.
  EXPECT_EQ(routeCalls(), (std::vector<Args>{{"-n", "delete", "-host", "198.51.100.2"},
                                             {"-n", "delete", "-host", "198.51.100.4"},
                                             {"-n", "add", "-host", "198.51.100.4", "192.168.1.1"}}));
  EXPECT_EQ(pinOrder(*d), (std::vector<std::string>{"198.51.100.3", "198.51.100.1", "198.51.100.4"}));
  EXPECT_EQ(simTable(), "198.51.100.3/32 gateway 192.168.1.1\n198.51.100.1/32 gateway 192.168.1.1\n"
                        "198.51.100.4/32 gateway 192.168.1.1\n");
  // The on-disk record replays to the same three routes as the pins.
  EXPECT_EQ(RouteRecord::replay(readFile(joinPath(dir, "daemon/routes-added")).valueOr("")).size(), 3u);

  // Four addresses meet a cap of 3: the first three are kept, and every earlier pin is evicted to
  // make room.
  d->pinDirect({"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"});
  EXPECT_EQ(pinOrder(*d), (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"}));
  EXPECT_EQ(d->stats().directRoutes, 3);
  EXPECT_EQ(splitLines(simTable()).size(), 3u);
}

// A stop that comes while a batch runs ends it at its next address: the
// stop's clean-up waits for one route(8) run, not for the whole batch.
TEST_F(RouteFixture, AStopEndsARunningPinBatch) {
  tunnelUp("utun4", 2);
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("198.51.100." + std::to_string(i));
  writeSim("route.hang", "add -host 198.51.100.2 \n");
  auto pinning = std::async(std::launch::async, [&] { d->pinDirect(many); });
  bool hung = false;
  // Polls up to 1000 × 10ms until the last recorded command is the hung add for .2.
  for (int i = 0; i < 1000 && !hung; ++i) {
    hung = !routeCalls().empty() && routeCalls().back() == Args{"-n", "add", "-host", "198.51.100.2", "192.168.1.1"};
    if (!hung) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto stopping = std::async(std::launch::async, [&] { d->stopTunnel(); });
  // Waits until stopTunnel has raised routeGen past 2, so the stop is in place before the hang is
  // released.
  for (int i = 0; i < 1000 && d->routeGen.load() == 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(joinPath(dir, "route.hang"));
  pinning.get();
  stopping.get();
  ASSERT_TRUE(hung);
  auto calls = routeCalls();
  // Only the adds for .1 and .2 ran; the 38 remaining addresses were dropped when the stop came.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Args& a) { return a[1] == "add"; }), 2);
  EXPECT_EQ(simTable(), "");
  EXPECT_EQ(d->stats().directRoutes, 0);
}

// However many pins DNS answers made, or routes an earlier stop left, a
// clean-up or a route batch removes them for a bounded time and ends; the
// rest stay in the table and in the record, for the next clean-up or the
// next daemon's boot. A batch cut short is not taken as complete, so the
// gateway watcher runs one more.
TEST_F(RouteFixture, ManyPinsOrLeftoversAreRemovedInTimeAndWhatIsLeftIsRecorded) {
  constexpr int kRoutes = 200;
  ASSERT_TRUE(mkdirAll(joinPath(dir, "daemon"), 0755));  // for the record
  // Each sweep gets 200ms for 200 routes, and the checks below expect it to end with routes still
  // left.
  d->seams.sweepTimeLimit = std::chrono::milliseconds(200);
  auto extraRoutes = [&] {
    size_t n = 0;
    // Counts only the rows in 198.18.*, the block these cases add.
    for (const auto& key : tableKeys(simTable())) n += key.starts_with("198.18.");
    return n;
  };
  struct Case {
    const char* what;
    bool asPins;  // else routes an earlier clean-up left
    std::function<void()> run;
  } cases[] = {
      {"stop", true, [&] { d->stopTunnel(); }},
      {"route batch", false, [&] { d->assertRouting("utun4", 2); }},
  };
  int offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = simTable();
    {
      std::lock_guard lock(d->rmu);
      for (int i = offset; i < offset + kRoutes; ++i) {
        std::string address = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        // Each address goes into installedRoutes and, in the pin case, into directPins.
        ASSERT_TRUE(d->installedRoutes.put(*parseRouteSpec(address), [] { return true; }));
        if (c.asPins) d->directPins.touch(address);
        table += address + "/32 gateway 192.168.1.1\n";
      }
    }
    offset += kRoutes;
    // The simulated table gets the same rows, so route(8) finds every route it is asked to delete.
    writeSim("route.table", table);
    size_t before = extraRoutes();
    size_t warned = logs.records("WARN", "routes left for a later clean-up").size();
    tunnelUp("utun4", 2);
    auto begun = std::chrono::steady_clock::now();
    c.run();
    // The run must end within 3s, log one more warning, and remove some but not all of the extra
    // routes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    EXPECT_EQ(logs.records("WARN", "routes left for a later clean-up").size(), warned + 1);
    EXPECT_GT(extraRoutes(), 0u);
    EXPECT_LT(extraRoutes(), before);
    // The on-disk record holds exactly the routes still in the table, ready for the next clean-up
    // or boot.
    EXPECT_EQ(recordKeys(readFile(joinPath(dir, "daemon/routes-added")).valueOr("")), tableKeys(simTable()));
    // Pins are dropped from the count even when their routes remain. A batch cut short reports the
    // tunnel as not routed, so it is run again.
    if (c.asPins) EXPECT_EQ(d->stats().directRoutes, 0);
    else EXPECT_FALSE(d->routedThrough("utun4", 2, "192.168.1.1"));
  }
}

}  // namespace
}  // namespace ostrel::daemon
