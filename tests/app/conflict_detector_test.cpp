/*
 * Tests NetworkConflictDetector, which looks for the official WARP client and for Tailscale.
 * Machine puts fake warp-cli and ps scripts in a tools folder searched ahead of the table's
 * default tools, and feeds scutil's DNS report from sim/scutil.dns. The table test sets these up
 * for each case, runs scan and compares the whole Report. Further tests cover the choice among
 * official tool paths, the time limit on hanging tools, the output rules of run, and
 * processRunning against both a fake and the real ps.
 */
#include "app/services/conflict_detector.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using Hint = NetworkConflictDetector::Hint;
using ostrel::testing::TempDir;
using ostrel::testing::writeScript;
using ostrel::testing::writeText;

// A folder of fake tools (warp-cli, ps) in front of the real stand-ins
// (scutil), and a sim folder for the stand-ins' state.
struct Machine {
  // dir comes first, so the tools and sim paths can be built from it.
  TempDir dir;
  std::string tools = dir / "tools";
  std::string sim = dir / "sim";
  platform::ToolTable table{OSTREL_STANDIN_DIR, tools};
  ostrel::testing::ScopedEnv simEnv{"OSTREL_SIM_DIR", sim};

  Machine() {
    (void)mkdirAll(tools, 0755);
    (void)mkdirAll(sim, 0755);
    // A ps that lists nothing is written up front, so every scan has a process list even when a
    // case sets none.
    processes({});
  }
  // printf '%s' writes the output exactly as given, with no trailing newline added; the output
  // sits inside single quotes, so it must not contain one.
  void warpCli(const std::string& output) { writeScript(tools + "/warp-cli", "printf '%s' '" + output + "'\n"); }
  void processes(const std::vector<std::string>& names) {
    // The script exits with status 1 unless it is called with exactly "-axc -o comm=", which pins
    // the arguments the detector passes to ps; each name is then printed on its own line.
    std::string body = "[ \"$*\" = '-axc -o comm=' ] || exit 1\n";
    for (const auto& n : names) body += "echo '" + n + "'\n";
    writeScript(tools + "/ps", body);
  }
  void resolvers(const std::string& report) { writeText(sim + "/scutil.dns", report); }
  // Only the folder itself is created; its presence at officialAppBundle is enough to count as
  // installed.
  void installApp() { (void)mkdirAll(dir / "Applications/Cloudflare WARP.app/Contents", 0755); }

  ConflictScanOptions options() const {
    ConflictScanOptions o;
    o.tools = &table;
    o.officialAppBundle = dir / "Applications/Cloudflare WARP.app";
    return o;
  }
};

// This resolver report carries a ts.net search domain, which triggers the DNS finding for
// Tailscale.
const std::string kTailscaleResolvers =
    "DNS configuration\n\nresolver #1\n  search domain[0] : example.ts.net\n  nameserver[0] : 100.100.100.100\n";

struct ScanCase {
  const char* name;
  std::optional<std::string> warpOutput;
  std::vector<std::string> processes;
  std::optional<std::string> resolvers;  // nullopt: the stand-in's default report
  bool appInstalled;
  // In the Report order, the first two flags are officialConnected and officialPresent, the next
  // two are the resolver and process findings for Tailscale, and the hint list comes last.
  NetworkConflictDetector::Report expected;
};

TEST(ConflictScan, Table) {
  // A connected client gives only disconnectOfficialWarp, even while the Tailscale flags are set.
  // When status lines exist, the last one decides; without one, the word "disconnected" rules out
  // connected. A resolver hint is chosen over a process hint, and both hints can appear when WARP
  // is installed but disconnected.
  const ScanCase cases[] = {
      {"nothing there", std::nullopt, {"launchd", "Finder"}, std::nullopt, false, {false, false, false, false, {}}},
      {"connected client hides Tailscale", "Status update: Connected\nSuccess\n", {"Tailscale", "tailscaled"},
       kTailscaleResolvers, false, {true, true, true, true, {Hint::disconnectOfficialWarp}}},
      {"last status line decides", "Status update: Connected\nStatus update: Disconnected\n", {}, std::nullopt, true,
       {false, true, false, false, {Hint::officialWarpInstalled}}},
      {"status line over whole text", "Status: Disconnected. Reason: connected elsewhere\nStatus: Connected\n", {},
       std::nullopt, false, {true, true, false, false, {Hint::disconnectOfficialWarp}}},
      {"no status line, both words", "was connected, now disconnected\n", {}, std::nullopt, false,
       {false, true, false, false, {Hint::officialWarpInstalled}}},
      {"no status line, connected only", "Connected to the daemon\n", {}, std::nullopt, false,
       {true, true, false, false, {Hint::disconnectOfficialWarp}}},
      {"client process without tool", std::nullopt, {"CloudflareWARP"}, std::nullopt, false,
       {false, true, false, false, {Hint::officialWarpInstalled}}},
      {"client process with a space", std::nullopt, {"Cloudflare WARP"}, std::nullopt, false,
       {false, true, false, false, {Hint::officialWarpInstalled}}},
      {"installed app only", std::nullopt, {}, std::nullopt, true, {false, true, false, false, {Hint::officialWarpInstalled}}},
      {"Tailscale resolver wins over its process", std::nullopt, {"tailscaled"}, kTailscaleResolvers, false,
       {false, false, true, true, {Hint::tailscaleDNS}}},
      {"Tailscale process only, matched in any case", std::nullopt, {"TAILSCALED"}, std::nullopt, false,
       {false, false, false, true, {Hint::tailscaleRunning}}},
      {"mesh suffix alone", std::nullopt, {}, "resolver #2\n  domain : corp.TS.NET\n", false,
       {false, false, true, false, {Hint::tailscaleDNS}}},
      {"tailscale word alone", std::nullopt, {}, "resolver #2\n  domain : Tailscale-managed\n", false,
       {false, false, true, false, {Hint::tailscaleDNS}}},
      {"both hints", "Status update: Disconnected\n", {}, kTailscaleResolvers, false,
       {false, true, true, false, {Hint::officialWarpInstalled, Hint::tailscaleDNS}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Machine is made for each case, so no case's files carry over into the next.
    Machine m;
    if (c.warpOutput) m.warpCli(*c.warpOutput);
    m.processes(c.processes);
    if (c.resolvers) m.resolvers(*c.resolvers);
    if (c.appInstalled) m.installApp();
    EXPECT_EQ(NetworkConflictDetector::scan(m.options()), c.expected);
  }
}

TEST(ConflictScan, AskedTheResolverReportOfTheStandIn) {
  Machine m;
  NetworkConflictDetector::scan(m.options());
  // scutil is asked only for its DNS report, logged as a JSON argument list.
  EXPECT_EQ(readFile(m.sim + "/scutil.log").valueOr(""), "[\"--dns\"]\n");
}

TEST(ConflictScan, FirstToolThatRunsDecidesEvenWithEmptyOutput) {
  Machine m;
  writeText(m.dir / "not-executable", "Status: Connected\n", 0644);
  writeScript(m.dir / "silent", "exit 0\n");
  writeScript(m.dir / "connected", "echo 'Status: Connected'\n");
  ConflictScanOptions o = m.options();
  // Missing and non-executable paths are skipped, and the first tool that runs decides the result.
  o.officialToolPaths = {m.dir / "missing", m.dir / "not-executable", m.dir / "connected"};
  EXPECT_TRUE(NetworkConflictDetector::scan(o).officialConnected);
  // silent runs and prints nothing, so it decides not connected, and connected is never tried;
  // with no app installed, the client is not present either.
  o.officialToolPaths = {m.dir / "silent", m.dir / "connected"};
  auto report = NetworkConflictDetector::scan(o);
  EXPECT_FALSE(report.officialConnected);
  EXPECT_FALSE(report.officialPresent);
}

TEST(ConflictScan, HangingToolsAreStoppedAtTheirLimit) {
  Machine m;
  writeScript(m.tools + "/warp-cli", "echo 'Status: Connected'\nexec sleep 30\n");
  writeScript(m.tools + "/ps", "echo tailscaled\nexec sleep 30\n");
  ConflictScanOptions o = m.options();
  // Both tools print a finding and then hang; the 200 ms limit stops them well within the
  // three-second check.
  o.toolLimit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto report = NetworkConflictDetector::scan(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // A tool that had to be stopped said nothing we can trust.
  EXPECT_EQ(report, (NetworkConflictDetector::Report{false, false, false, false, {}}));
}

TEST(ConflictRun, OutputRules) {
  TempDir dir;
  writeScript(dir / "both", "echo out; echo err >&2\n");
  writeScript(dir / "binary", "printf '\\377\\376'\n");
  writeScript(dir / "failing", "echo broken; exit 3\n");
  auto limit = std::chrono::seconds(2);
  // Output from stdout and stderr is returned together.
  EXPECT_EQ(NetworkConflictDetector::run(dir / "both", {}, limit), "out\nerr\n");
  // Output that is not valid UTF-8 gives nullopt.
  EXPECT_EQ(NetworkConflictDetector::run(dir / "binary", {}, limit), std::nullopt);
  EXPECT_EQ(NetworkConflictDetector::run(dir / "failing", {}, limit), "broken\n");  // status not looked at
  EXPECT_EQ(NetworkConflictDetector::run(dir / "absent", {}, limit), std::nullopt);
  EXPECT_EQ(NetworkConflictDetector::run("warp-cli", {}, limit), std::nullopt);  // not a path: not installed
  EXPECT_EQ(NetworkConflictDetector::run(dir.path(), {}, limit), std::nullopt);  // a folder
}

TEST(ConflictRun, ProcessRunningMatchesSubstringsIgnoringCase) {
  Machine m;
  m.processes({"launchd", "tailscaled"});
  // The match is a substring match that ignores case, on names that ps printed.
  EXPECT_TRUE(NetworkConflictDetector::processRunning("Tailscale", m.options()));
  EXPECT_TRUE(NetworkConflictDetector::processRunning("SCALED", m.options()));
  EXPECT_FALSE(NetworkConflictDetector::processRunning("CloudflareWARP", m.options()));
}

TEST(ConflictRun, RealProcessList) {
  // The system's own ps speaks the same command line.
  ConflictScanOptions o;
  // With no extra folder searched, the system's real ps is used.
  platform::ToolTable table(OSTREL_STANDIN_DIR, "");
  o.tools = &table;
  EXPECT_TRUE(NetworkConflictDetector::processRunning("app_conflict", o));  // this test program
}

}  // namespace
}  // namespace ostrel::app
