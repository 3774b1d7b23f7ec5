#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/proxy/socks_self_test.h"
#include "app/services/app_preferences.h"
#include "vadro_fixtures.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineSandbox;
using testing::TracePeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct SelfTestRun {
  int code = -1;
  std::vector<std::string> out, err;
};

SelfTestRun runSelfTest(EngineSandbox& box, const std::string& traceURL,
                        const platform::ToolTable* tools = nullptr) {
  std::ostringstream out, err;
  // The port comes from the settings, as the app's own run reads it.
  MemorySettingsStore settings;
  settings.setInteger(keys::kSocksPort, box.port());
  SocksLifecycleSelfTest::Options o;
  o.settings = &settings;
  o.engine = box.options();
  o.engine.traceURL = traceURL;
  o.engine.tools = tools;
  o.out = &out;
  o.err = &err;
  o.settle = 50ms;
  SelfTestRun run;
  run.code = SocksLifecycleSelfTest::run(o);
  run.out = splitLines(out.str());
  run.err = splitLines(err.str());
  return run;
}

TEST(SocksLifecycleTest, StartsStopsAndLeavesThePortFree) {
  TracePeer trace;
  EngineSandbox box;
  auto run = runSelfTest(box, trace.url());
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.out, ElementsAre("[self-test] OK"));
  ASSERT_EQ(run.err.size(), 4u);
  EXPECT_EQ(run.err[0], "[self-test] listeners before: (none)");
  EXPECT_THAT(run.err[1], StartsWith("[self-test] after start/adopt: COMMAND "));
  EXPECT_THAT(run.err[1], HasSubstr(" (LISTEN) isRunning=true"));
  EXPECT_EQ(run.err[2], "[self-test] started managed vadro (no prior listener)");
  EXPECT_EQ(run.err[3], "[self-test] after stop: (none)");
  // It registered first, then ran the QUIC transport.
  auto runs = box.invocations();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0], StartsWith("register "));
  EXPECT_THAT(runs[1], StartsWith("socks "));
}

TEST(SocksLifecycleTest, AdoptsAPriorEngineAndStopsItToo) {
  TracePeer trace;
  EngineSandbox box;
  Child prior = box.startLeftover(false);
  auto run = runSelfTest(box, trace.url());
  EXPECT_EQ(run.code, 0);
  EXPECT_THAT(run.err, ::testing::Contains("[self-test] adopted/reused prior vadro (no second bind)"));
  EXPECT_TRUE(prior.waitFor(2s).has_value());
  EXPECT_EQ(box.invocations().size(), 1u);  // no second bind
}

TEST(SocksLifecycleTest, AFailedStartIsCodeOne) {
  TracePeer trace;
  EngineSandbox box;
  box.writeConfig();
  box.set("VADRO_STANDIN_EXIT", "1");
  auto run = runSelfTest(box, trace.url());
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err.back(), "[self-test] FAIL: vadro 提前退出：vadro exited early");
}

TEST(SocksLifecycleTest, AnEngineGoneRightAfterTheStartIsCodeTwo) {
  // The prior engine hands its port to a second process and leaves while it
  // is being checked: the checks pass, the adopted process is gone.
  TracePeer trace;
  EngineSandbox box;
  Child prior = box.startLeftover(false, {{"VADRO_STANDIN_HANDOFF", "1"}});
  auto run = runSelfTest(box, trace.url());
  EXPECT_EQ(run.code, 2) << ::testing::PrintToString(run.err) << ::testing::PrintToString(box.diagnostics());
  EXPECT_EQ(run.err.back(), "[self-test] FAIL: startSocks returned but isRunning=false");
  EXPECT_TRUE(prior.waitFor(2s).has_value());
  clearEnginePort(box.port(), 2s);  // the second process
  EXPECT_TRUE(listenerPids(box.port()).empty());
}

TEST(SocksLifecycleTest, APortThatCannotBeSeenFreeIsCodeThree) {
  // Without lsof every look at the port fails: the start goes on, the end cannot be proven.
  TracePeer trace;
  EngineSandbox box;
  ostrel::testing::TempDir tools;
  (void)mkdirAll(tools / "lsof", 0755);
  platform::ToolTable table(OSTREL_STANDIN_DIR, tools.path());
  auto run = runSelfTest(box, trace.url(), &table);
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err.front(), "[self-test] listeners before: (lsof failed)");
  EXPECT_THAT(run.err, ::testing::Contains("[self-test] adopted/reused prior vadro (no second bind)"));
  EXPECT_EQ(run.err.back(), "[self-test] FAIL: port still held after Disconnect policy");
  EXPECT_TRUE(listenerPids(box.port()).empty());  // our own engine was stopped all the same
}

}  // namespace
}  // namespace ostrel::app
