// The route batch and the clean-up against the Linux kernel's table: the
// route(8) stand-in in kernel mode, inside a private network namespace with a
// veth pair as the physical link and a TUN device as the tunnel.
#include <gtest/gtest.h>

#include "route_fixture.h"
#include "route_netns.h"

namespace ostrel::daemon {
namespace {

using ostrel::testing::inPrivateNetns;
using ostrel::testing::ip;

std::string kernelRoutes(const char* family) {
  RunOptions o;
  o.output = OutputMode::StdoutOnly;
  return runProcess("/usr/sbin/ip", {family, "route", "show"}, o).out;
}

bool has(const std::string& table, const std::string& line) {
  for (const auto& l : splitLines(table))
    if (trim(l).starts_with(line)) return true;
  return false;
}

class KernelRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    setenv("OSTREL_ROUTE_MODE", "kernel", 1);
  }
};

// The physical link 192.0.2.2/24 with the default gateway 192.0.2.1, and the
// tunnel device utun9.
std::string makeLinks() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "phys0", "type", "veth", "peer", "name", "phys1"},
           {"link", "set", "phys0", "up"},
           {"link", "set", "phys1", "up"},
           {"addr", "add", "192.0.2.2/24", "dev", "phys0"},
           {"route", "add", "default", "via", "192.0.2.1"},
           {"tuntap", "add", "mode", "tun", "utun9"},
           {"link", "set", "utun9", "up"},
       })
    if (auto failed = ip(args); !failed.empty()) return failed;
  return "";
}

TEST_F(KernelRoutes, BatchInstallsTheRoutesAndTheClearUpRemovesThem) {
  FileConfig cfg;
  cfg.Excludes = {"203.0.113.7", "198.51.100.0/24", "example.org"};
  writeConfig(cfg);
  std::string before, installed, again, after;
  std::string gw;
  auto failure = inPrivateNetns([&] {
    ASSERT_EQ(makeLinks(), "");
    before = kernelRoutes("-4");
    gw = d->gateway();
    tunnelUp("utun9", 1);
    d->pinEndpointDirect(1);
    d->assertRouting("utun9", 1);
    installed = kernelRoutes("-4");
    d->assertRouting("utun9", 1);  // every pair again: nothing fails
    again = kernelRoutes("-4");
    d->clearRouting();
    after = kernelRoutes("-4");
  });
  if (!failure.empty()) GTEST_SKIP() << failure;

  EXPECT_EQ(gw, "192.0.2.1");
  for (const char* line : {"0.0.0.0/1 dev utun9", "128.0.0.0/1 dev utun9", "162.159.198.1 via 192.0.2.1 dev phys0",
                           "10.0.0.0/8 via 192.0.2.1", "100.100.100.100 via 192.0.2.1",
                           "203.0.113.7 via 192.0.2.1", "198.51.100.0/24 via 192.0.2.1"})
    EXPECT_TRUE(has(installed, line)) << line << "\n" << installed;
  EXPECT_EQ(again, installed);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(logs.records("WARN", "route failed").empty()) << join(logs.lines(), "\n");
  EXPECT_EQ(d->statAsserts.load(), 2);
}

TEST_F(KernelRoutes, SplitClearUpKeepsTheEndpointPin) {
  std::string after;
  auto failure = inPrivateNetns([&] {
    ASSERT_EQ(makeLinks(), "");
    tunnelUp("utun9", 4);
    d->assertRouting("utun9", 4);
    d->clearSplitDefault();
    after = kernelRoutes("-4");
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_TRUE(has(after, "162.159.198.1 via 192.0.2.1")) << after;
  EXPECT_FALSE(has(after, "0.0.0.0/1")) << after;
  EXPECT_FALSE(has(after, "10.0.0.0/8")) << after;
}

}  // namespace
}  // namespace ostrel::daemon
