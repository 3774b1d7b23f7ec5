// The record of the routes a daemon has put in place: what a journal left by
// a crash reads as, and that it stays small and in step while routes come
// and go.
#include "daemon/route_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "daemon/route_tables.h"
#include "route_fixture.h"

namespace ostrel::daemon {
namespace {

using testing::recordKeys;
using testing::RouteFixture;
using testing::tableKeys;
using ::testing::ElementsAreArray;

std::vector<std::string> keys(const RouteRecord::Routes& routes) {
  std::vector<std::string> out;
  for (const auto& [key, spec] : routes) out.push_back(key);
  return out;
}

// Each case pairs a journal's text with the keys its replay leaves. A delete cancels an earlier
// add, and an add after a delete counts again. A last line with no newline is dropped. Default
// routes and lines that do not parse leave nothing.
TEST(RouteRecordReplay, ReadsWhatACrashLeft) {
  struct Case {
    const char* text;
    std::vector<std::string> left;
  } cases[] = {
      {"add 162.159.198.1\nadd 27.34.0.0/12\nadd 2001:db8::9\nadd fd7a:115c:a1e0::/48\n",
       {"-host 162.159.198.1", "-inet6 -host 2001:db8::9", "-inet6 -net fd7a:115c:a1e0::/48", "-net 27.34.0.0/12"}},
      {"add 10.0.0.0/8\nadd 36.0.0.0/8\ndelete 10.0.0.0/8\n", {"-net 36.0.0.0/8"}},
      {"add 10.0.0.0/8\ndelete 10.0.0.0/8\nadd 10.0.0.0/8\n", {"-net 10.0.0.0/8"}},
      // Cut short by the crash: "/2" is another network, never deleted.
      {"add 36.0.0.0/8\nadd 198.51.100.0/2", {"-net 36.0.0.0/8"}},
      {"add 36.0.0.0/8", {}},
      // The machine's default route is never one of ours; nor is what does not parse.
      {"add 0.0.0.0/0\nadd ::/0\nadd example.org\nadd 10.9.8.7 evil\nremove 36.0.0.0/8\n\nadd\n", {}},
      {"", {}},
  };
  // SCOPED_TRACE names the journal text in any failure. The expected keys are written in the order
  // that keys() reads them from the replayed routes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(keys(RouteRecord::replay(c.text)), ElementsAreArray(c.left));
  }
}

class RouteRecordFile : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, and the record is attached to it before any put or
  // gone.
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-record-XXXXXX";
    dir = mkdtemp(tmpl);
    record.attach(folder());
  }
  // The callable reopens the folder through openFolderSafely on every call. It yields nullopt when
  // the folder cannot be opened that way.
  std::function<std::optional<Folder>()> folder() {
    return [this]() -> std::optional<Folder> {
      auto f = openFolderSafely(dir);
      return f ? std::optional<Folder>(std::move(*f)) : std::nullopt;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A missing file reads as "(none)", so it cannot be mistaken for an empty one.
  std::string text() const { return readFile(joinPath(dir, kRouteRecord)).valueOr("(none)"); }
  // The callback's result is what the record is told about the route going in. put returns false
  // when the callback does. dst must parse, because the parsed spec is dereferenced unchecked.
  bool put(const char* dst, bool ok = true) {
    return record.put(*parseRouteSpec(dst), [ok] { return ok; });
  }
  void gone(const char* dst) { record.gone(*parseRouteSpec(dst)); }

  std::string dir;
  RouteRecord record;
};

TEST_F(RouteRecordFile, WritesOnlyChangesStaysSmallAndGoesWhenEmpty) {
  put("162.159.198.1");
  put("36.0.0.0/8");
  put("36.0.0.0/8");  // already recorded: nothing written
  EXPECT_FALSE(put("203.0.113.7", false));
  // The failed put still wrote its add before the route was tried, and then a delete to cancel it.
  EXPECT_EQ(text(), "add 162.159.198.1\nadd 36.0.0.0/8\nadd 203.0.113.7\ndelete 203.0.113.7\n");

  // Routes that come and go for a long time: the file is rewritten with what
  // is left, and always replays to the routes held.
  for (int i = 0; i < 3000; ++i) {
    // 3000 pairs appended as plain lines would be about 111000 bytes, at 17 plus 20 bytes a pair.
    put("198.51.100.9");
    gone("198.51.100.9");
  }
  // The bound is 2*(2+1024)*20 = 41040 bytes, because sizeof counts the terminating NUL. Only a
  // rewrite down to what is held can stay under it.
  EXPECT_LT(text().size(), 2 * (2 + 1024) * sizeof("delete 198.51.100.9"));
  EXPECT_THAT(keys(RouteRecord::replay(text())), ElementsAreArray(keys(record.routes())));
  EXPECT_EQ(record.routes().size(), 2u);

  gone("36.0.0.0/8");
  gone("162.159.198.1");
  // Once the last route is gone, the record file is removed rather than left empty.
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir, kRouteRecord)));
  put("10.0.0.0/8");
  EXPECT_EQ(text(), "add 10.0.0.0/8\n") << "a new record once nothing was left";
}

TEST_F(RouteRecordFile, AdoptsARecordLeftBehindAndDropsOneNoneCanRead) {
  ASSERT_TRUE(
      writeFileAtomic(joinPath(dir, kRouteRecord), "add 36.0.0.0/8\nadd 10.0.0.0/8\ndelete 10.0.0.0/8\n", 0644));
  auto adopted = record.adopt();
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, 1u);
  gone("36.0.0.0/8");
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir, kRouteRecord)));

  // The record's name now points at an endless device, which adopt must reject without reading it.
  std::filesystem::create_symlink("/dev/zero", joinPath(dir, kRouteRecord));
  RouteRecord other;
  other.attach(folder());
  EXPECT_FALSE(other.adopt());
  EXPECT_FALSE(std::filesystem::is_symlink(joinPath(dir, kRouteRecord))) << "the next record takes its place";
}

// ------------------------------------------------------------ the daemon's routes

TEST_F(RouteFixture, TheRecordHoldsEveryRouteBeforeItIsInPlaceAndUntilItIsGone) {
  FileConfig cfg;
  cfg.ChinaDirect = true;
  cfg.Excludes = {"203.0.113.7"};
  writeConfig(cfg);
  const std::string record = joinPath(dir, "daemon/routes-added");
  auto recorded = [&] { return readFile(record).valueOr(""); };
  tunnelUp("utun4", 1);
  d->pinEndpointDirect(1);
  d->assertRouting("utun4", 1);
  ASSERT_EQ(splitLines(simTable()).size(), 1u + 2 + 5 + 1 + 51);
  // Both sides are turned into sorted, masked prefix strings, so the record and the table can be
  // compared key for key.
  EXPECT_EQ(recordKeys(recorded()), tableKeys(simTable()));
  std::string once = recorded();
  d->assertRouting("utun4", 1);
  EXPECT_EQ(recorded(), once) << "the same routes again: nothing written";

  d->clearSplitDefault();
  EXPECT_EQ(recordKeys(recorded()), std::vector<std::string>{"162.159.198.1/32"});
  d->clearRouting();
  EXPECT_FALSE(std::filesystem::exists(record));

  // A route(8) that has not yet returned: its route is recorded already.
  clearCalls();
  writeSim("route.hang", "27.34.0.0/12\n");
  auto batch = std::async(std::launch::async, [&] { d->assertRouting("utun4", 1); });
  bool hung = false;
  // The test polls route.log for up to 1000 × 10 ms. It looks for a call whose fourth argument is
  // the hung destination.
  for (int i = 0; i < 1000 && !hung; ++i) {
    for (const auto& call : routeCalls()) hung |= call.size() > 3 && call[3] == "27.34.0.0/12";
    if (!hung) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string during = recorded(), table = simTable();
  std::filesystem::remove(joinPath(dir, "route.hang"));
  batch.get();
  ASSERT_TRUE(hung);
  EXPECT_THAT(recordKeys(during), ::testing::Contains("27.32.0.0/12"));
  EXPECT_THAT(tableKeys(table), ::testing::Not(::testing::Contains("27.32.0.0/12")));
}

// A wedged route(8) at boot holds up serving for a bounded time; what it
// kept goes at the next clean-up.
TEST_F(RouteFixture, LeftoversAreRemovedWithinABoundAndTheRestAtTheNextCleanUp) {
  ASSERT_TRUE(mkdirAll(joinPath(dir, "daemon"), 0755));
  writeSim("daemon/routes-added", "add 162.159.198.1\nadd 36.0.0.0/8\nadd 27.34.0.0/12\n");
  writeSim("route.table", "162.159.198.1/32 gateway 198.18.1.2\n36.0.0.0/8 gateway 198.18.1.2\n"
                          "27.32.0.0/12 gateway 198.18.1.2\n198.51.100.0/24 gateway 10.9.9.9\n");
  // The first leftover delete blocks. With a 200 ms limit for each route(8) call and a 100 ms
  // overall bound, the clean-up must return well inside five seconds.
  writeSim("route.hang", "delete -host 162.159.198.1\n");
  d->seams.routeTimeLimit = std::chrono::milliseconds(200);
  auto begun = std::chrono::steady_clock::now();
  d->removeLeftoverRoutes(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  std::filesystem::remove(joinPath(dir, "route.hang"));
  // None of the three recorded routes is reported removed within the bound.
  EXPECT_NE(logs.first("INFO", "routes of an earlier run removed").find("removed=0 left=3"), std::string::npos)
      << join(logs.lines(), "\n");

  d->clearRouting();
  EXPECT_EQ(simTable(), "198.51.100.0/24 gateway 10.9.9.9\n");
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir, "daemon/routes-added")));
}

}  // namespace
}  // namespace ostrel::daemon
