#include "platform/tools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"

namespace ostrel::platform {
namespace {

// Linux's own route(8) takes macOS argument lists and edits the real table
// with them: the daemon must only ever reach our stand-in.
TEST(ToolTable, RouteIsTheStandInNeverTheSystemTool) {
  std::string route = toolPath("route");
  EXPECT_EQ(route, joinPath(OSTREL_STANDIN_DIR, "route"));
  EXPECT_EQ(dirName(route), ToolTable::system().standinDir());
  EXPECT_EQ(access(route.c_str(), X_OK), 0) << route;
  for (const char* system : {"/usr/sbin/route", "/sbin/route", "/bin/route", "/usr/bin/route"})
    EXPECT_NE(route, system);

  // An override folder without a route keeps the stand-in.
  ToolTable table(OSTREL_STANDIN_DIR, OSTREL_SOURCE_DIR);
  EXPECT_EQ(table.path("route"), joinPath(OSTREL_STANDIN_DIR, "route"));
}

}  // namespace
}  // namespace ostrel::platform
