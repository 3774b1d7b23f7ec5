// The route(8) stand-in as the daemon meets it: macOS's command forms and
// output shapes over the simulated table, and the same over the kernel's
// table inside a private network namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "tests/daemon/route_netns.h"

namespace ostrel {
namespace {

using Args = std::vector<std::string>;

class RouteStandin : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-route-standin-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, and dir copies the result before tmpl goes out of
    // scope.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  RunResult route(const Args& args, bool kernel = false,
                  std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10)) {
    RunOptions o;
    // Separate keeps stdout and stderr apart, so each step can compare both exactly.
    o.output = OutputMode::Separate;
    o.timeout = limit;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", dir);
    if (kernel) setEnv(env, "OSTREL_ROUTE_MODE", "kernel");
    else unsetEnv(env, "OSTREL_ROUTE_MODE");
    o.environment = env;
    return runProcess(joinPath(OSTREL_STANDIN_DIR, "route"), args, o);
  }
  // On a failed write, ASSERT_TRUE returns from this helper only; the test goes on, but the
  // failure is recorded.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(joinPath(dir, name), text, 0644).ok());
  }
  // A missing file reads as "", so an expected empty table also matches a folder where no table
  // was ever written.
  std::string read(const std::string& name) { return readFile(joinPath(dir, name)).valueOr(""); }

  std::string dir;
};

// One invocation with its expected exit status and exact stdout and stderr.
struct Step {
  Args args;
  int status;
  std::string out;
  std::string err;
};

// Steps run in order against the same folder, so each sees the table the earlier ones left. EXPECT
// rather than ASSERT lets the later steps still run after a mismatch.
void runSteps(RouteStandin& t, const std::vector<Step>& steps, bool kernel) {
  for (const auto& s : steps) {
    auto r = t.route(s.args, kernel);
    SCOPED_TRACE(join(s.args, " "));
    EXPECT_EQ(r.exitCode(), s.status);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
}

// The stderr texts of an add that finds its route present and of a delete or change that finds
// none.
const std::string kFileExists = "route: writing to routing socket: File exists\n";
const std::string kNotInTable = "route: writing to routing socket: not in table\n";

// The edits of both modes, with a gateway on 192.0.2.0/24 and a device utun9.
std::vector<Step> editSteps() {
  return {
      {{"-n", "add", "-net", "27.34.0.0/12", "192.0.2.1"}, 0, "add net 27.34.0.0: gateway 192.0.2.1\n", ""},
      {{"-n", "add", "-net", "27.34.0.0/12", "192.0.2.1"}, 1,
       "add net 27.34.0.0: gateway 192.0.2.1: File exists\n", kFileExists},
      // The host bits are masked as route(8) does: the same network.
      {{"-n", "add", "-net", "27.32.0.0/12", "192.0.2.1"}, 1,
       "add net 27.32.0.0: gateway 192.0.2.1: File exists\n", kFileExists},
      {{"-n", "delete", "-net", "27.32.0.0/12"}, 0, "delete net 27.32.0.0\n", ""},
      {{"-n", "delete", "-net", "27.34.0.0/12"}, 1, "delete net 27.34.0.0: not in table\n", kNotInTable},
      {{"-n", "add", "-host", "203.0.113.7", "192.0.2.1"}, 0, "add host 203.0.113.7: gateway 192.0.2.1\n", ""},
      {{"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun9"}, 0, "add net 0.0.0.0: gateway utun9\n", ""},
      {{"-n", "delete", "-inet6", "-host", "2001:db8::9"}, 1, "delete host 2001:db8::9: not in table\n",
       kNotInTable},
      // A change swaps a route in one step and finds none to swap in an empty place.
      {{"-n", "change", "-net", "10.0.0.0/8", "192.0.2.1"}, 1, "change net 10.0.0.0: gateway 192.0.2.1: not in table\n",
       kNotInTable},
      {{"-n", "change", "-inet6", "-net", "2001:db8::/32", "-interface", "utun9"}, 1,
       "change net 2001:db8::: gateway utun9: not in table\n", kNotInTable},
      {{"-n", "add", "-host", "198.51.100.7", "192.0.2.1"}, 0, "add host 198.51.100.7: gateway 192.0.2.1\n", ""},
      {{"-n", "change", "-host", "198.51.100.7", "-interface", "utun9"}, 0, "change host 198.51.100.7: gateway utun9\n",
       ""},
  };
}

TEST_F(RouteStandin, SimulatedEditsSpeakRouteEightsShapes) {
  runSteps(*this, editSteps(), false);
  // Host routes are stored with /32, and a change keeps the route's place in the file.
  EXPECT_EQ(read("route.table"),
            "203.0.113.7/32 gateway 192.0.2.1\n0.0.0.0/1 interface utun9\n198.51.100.7/32 interface utun9\n");
  auto log = splitLines(read("route.log"));
  ASSERT_EQ(log.size(), editSteps().size());
  EXPECT_EQ(nlohmann::json::parse(log[6]).get<Args>(), editSteps()[6].args);
}

TEST_F(RouteStandin, RefusesFormsTheDaemonNeverUses) {
  // Usage errors exit 64 with the usage line on stderr, and addresses of the wrong kind exit 68.
  const std::string usage = "usage: route [-dnqtv] command [[modifiers] args]\n";
  runSteps(*this,
           {
               {{"-n", "flush"}, 64, "", usage},
               {{"-n", "add", "-net", "10.0.0.0/8"}, 64, "", usage},
               {{"-n", "change", "-net", "10.0.0.0/8"}, 64, "", usage},
               {{"-n", "get", "10.0.0.1"}, 64, "", usage},
               {{"-n", "add", "-host", "2001:db8::1", "192.0.2.1"}, 68, "", "route: bad address: 2001:db8::1\n"},
               {{"-n", "add", "-net", "10.0.0.0/8", "gw.example"}, 68, "", "route: bad address: gw.example\n"},
               {{"-n", "add", "-host", "10.0.0.0/8", "192.0.2.1"}, 68, "", "route: bad address: 10.0.0.0/8\n"},
           },
           false);
  EXPECT_EQ(read("route.table"), "");
}

TEST_F(RouteStandin, GetDefaultPrintsTheGatewayBlock) {
  // With no route.gateway file, get default fails as if the table held no default route.
  runSteps(*this, {{{"-n", "get", "default"}, 1, "", kNotInTable}}, false);
  write("route.gateway", "192.168.1.1\n");
  write("route.gateway6", "fe80::1%en0 en0\n");
  auto r = route({"-n", "get", "default"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_NE(r.out.find("destination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n"),
            std::string::npos)
      << r.out;
  r = route({"-n", "get", "-inet6", "default"});
  EXPECT_NE(r.out.find("    gateway: fe80::1%en0\n"), std::string::npos) << r.out;
}

TEST_F(RouteStandin, FailsOnDemand) {
  write("route.fail", "10.0.0.0/8\nroute: writing to routing socket: Network is unreachable\n");
  runSteps(*this,
           {{{"-n", "add", "-net", "10.0.0.0/8", "192.0.2.1"}, 1, "",
             "route: writing to routing socket: Network is unreachable\n"},
            {{"-n", "add", "-net", "172.16.0.0/12", "192.0.2.1"}, 0, "add net 172.16.0.0: gateway 192.0.2.1\n", ""}},
           false);
  EXPECT_EQ(splitLines(read("route.log")).size(), 2u);  // the failed call is logged too
}

TEST_F(RouteStandin, HangsOnDemandUntilKilledOrTheSwitchGoes) {
  // While route.hang names a destination, a call for it blocks; the 300 ms limit ends this one
  // with timedOut.
  write("route.hang", "0.0.0.0/1\n");
  auto hung = route({"-n", "delete", "-net", "0.0.0.0/1"}, false, std::chrono::milliseconds(300));
  EXPECT_TRUE(hung.timedOut);
  // A hung call holds up no other.
  runSteps(*this, {{{"-n", "add", "-net", "10.0.0.0/8", "192.0.2.1"}, 0, "add net 10.0.0.0: gateway 192.0.2.1\n", ""}},
           false);
  auto waiting = std::async(std::launch::async, [&] { return route({"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun9"}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::filesystem::remove(joinPath(dir, "route.hang"));
  EXPECT_EQ(waiting.get().exitCode(), 0);
  EXPECT_EQ(read("route.table"), "10.0.0.0/8 gateway 192.0.2.1\n0.0.0.0/1 interface utun9\n");
}

// ip(8) lists the IPv4 routes of the caller's namespace, so this only sees the private table when
// run inside inPrivateNetns.
std::string kernelTable() {
  RunOptions o;
  o.output = OutputMode::StdoutOnly;
  return runProcess("/usr/sbin/ip", {"-4", "route", "show"}, o).out;
}

TEST_F(RouteStandin, KernelModeEditsTheKernelsTable) {
  std::string table;
  RunResult get4, get6, add6;
  auto failure = testing::inPrivateNetns([&] {
    for (const auto& args : std::vector<Args>{{"link", "add", "phys0", "type", "veth", "peer", "name", "phys1"},
                                              {"link", "set", "phys0", "up"},
                                              {"link", "set", "phys1", "up"},
                                              {"addr", "add", "192.0.2.2/24", "dev", "phys0"},
                                              {"tuntap", "add", "mode", "tun", "utun9"},
                                              {"link", "set", "utun9", "up"}})
      ASSERT_EQ(testing::ip(args), "");
    // Before any default route exists, kernel mode fails get default just as the simulated table
    // does.
    runSteps(*this, {{{"-n", "get", "default"}, 1, "", kNotInTable}}, true);
    ASSERT_EQ(testing::ip({"route", "add", "default", "via", "192.0.2.1"}), "");
    ASSERT_EQ(testing::ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "phys0"}), "");
    runSteps(*this, editSteps(), true);
    // An IPv6 host add with a scoped link-local gateway, a form the shared steps do not cover.
    add6 = route({"-n", "add", "-inet6", "-host", "2001:db8::9", "fe80::1%phys0"}, true);
    table = kernelTable();
    get4 = route({"-n", "get", "default"}, true);
    get6 = route({"-n", "get", "-inet6", "default"}, true);
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_NE(table.find("0.0.0.0/1 dev utun9"), std::string::npos) << table;
  EXPECT_NE(table.find("203.0.113.7 via 192.0.2.1 dev phys0"), std::string::npos) << table;
  EXPECT_NE(table.find("198.51.100.7 dev utun9"), std::string::npos) << table;
  EXPECT_EQ(table.find("27.32.0.0/12"), std::string::npos) << table;
  EXPECT_EQ(add6.exitCode(), 0) << add6.err;
  // Kernel mode names the interface the default route leaves by, here phys0, where the simulated
  // mode takes it from route.gateway.
  EXPECT_NE(get4.out.find("    gateway: 192.0.2.1\n  interface: phys0\n"), std::string::npos) << get4.out;
  EXPECT_NE(get6.out.find("    gateway: fe80::1%phys0\n"), std::string::npos) << get6.out;
}

}  // namespace
}  // namespace ostrel
