// The route batch and the clean-up against the Linux kernel's table: the
// route(8) stand-in in kernel mode, inside a private network namespace with a
// veth pair as the physical link and a TUN device as the tunnel.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/control_server.h"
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

// A route the configuration no longer asks for goes: a removed exclude at
// the next batch (as an "include" follows up), the China routes when the
// switch goes off, and at the stop whatever this daemon installed, however
// the lists read by then.
TEST_F(KernelRoutes, RoutesTheConfigurationNoLongerAsksForAreRemoved) {
  FileConfig cfg;
  cfg.Excludes = {"203.0.113.7", "198.51.100.0/24"};
  cfg.ChinaDirect = true;
  writeConfig(cfg);
  std::string before, installed, included, chinaOff, stopped;
  auto failure = inPrivateNetns([&] {
    ASSERT_EQ(makeLinks(), "");
    before = kernelRoutes("-4");
    tunnelUp("utun9", 1);
    d->assertRouting("utun9", 1);
    installed = kernelRoutes("-4");

    cfg.Excludes = {"198.51.100.0/24"};
    writeConfig(cfg);
    d->assertRouting("utun9", 1);
    included = kernelRoutes("-4");

    ASSERT_TRUE(dispatch(*d, "chinadirect", {"off"}).ok);
    for (int i = 0; i < 500 && has(kernelRoutes("-4"), "36.0.0.0/8"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    chinaOff = kernelRoutes("-4");

    writeConfig(FileConfig{});  // an include the routes could not follow
    d->clearRouting();
    stopped = kernelRoutes("-4");
  });
  if (!failure.empty()) GTEST_SKIP() << failure;

  for (const char* line : {"203.0.113.7 via", "198.51.100.0/24 via", "36.0.0.0/8 via", "27.32.0.0/12 via"})
    EXPECT_TRUE(has(installed, line)) << line << "\n" << installed;
  EXPECT_FALSE(has(included, "203.0.113.7")) << included;
  EXPECT_TRUE(has(included, "198.51.100.0/24 via")) << included;
  EXPECT_TRUE(has(included, "36.0.0.0/8 via")) << included;
  for (const char* gone : {"36.0.0.0/8", "27.32.0.0/12", "1.0.1.0/24"})
    EXPECT_FALSE(has(chinaOff, gone)) << gone << "\n" << chinaOff;
  for (const char* kept : {"198.51.100.0/24 via", "0.0.0.0/1 dev utun9", "10.0.0.0/8 via", "162.159.198.1 via"})
    EXPECT_TRUE(has(chinaOff, kept)) << kept << "\n" << chinaOff;
  EXPECT_EQ(stopped, before);
  EXPECT_TRUE(logs.records("WARN", "route failed").empty()) << join(logs.lines(), "\n");
}

// Counts the IPv4 packets to one address that leave by one device, as a
// capture on it would.
class LeavingPackets {
 public:
  // Outgoing packets reach only the taps of every protocol.
  LeavingPackets(const char* dev, const char* dst) : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
    inet_pton(AF_INET, dst, &dst_);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(dev));
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fd_.reset();
  }
  bool ok() const { return fd_.valid(); }
  // The packets seen since the last call.
  int take() {
    int n = 0;
    char buf[2048];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) return n;
      auto* hdr = reinterpret_cast<const iphdr*>(buf);
      if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IP) &&
          got >= static_cast<ssize_t>(sizeof(iphdr)) && hdr->daddr == dst_.s_addr)
        ++n;
    }
  }

 private:
  UniqueFd fd_;
  in_addr dst_{};
};

// A datagram every 50 µs to 198.51.100.9 (inside 128.0.0.0/1) while the
// split routes are put in place again and again: none may leave by the
// physical link, as it would in a moment with neither the old route nor the
// new one.
TEST_F(KernelRoutes, ReassertingTheRoutesNeverLetsAPacketOutByThePhysicalLink) {
  d->timings.gatewayTick = std::chrono::milliseconds(20);
  int before = 0, leaked = 0;
  std::atomic<int> sent{0};
  auto failure = inPrivateNetns([&] {
    ASSERT_EQ(makeLinks(), "");
    // A gateway that answers at once, so a packet that takes the default
    // route leaves without waiting for ARP.
    ASSERT_EQ(ip({"neigh", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "phys0", "nud", "permanent"}),
              "");
    LeavingPackets leaving("phys0", "198.51.100.9");
    ASSERT_TRUE(leaving.ok());
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "198.51.100.9", &to.sin_addr);
      while (sending) {
        ::sendto(udp.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = leaving.take();  // without the tunnel's routes they do leave there

    tunnelUp("utun9", 1);
    d->Boot();  // the gateway watcher, in this namespace
    d->assertRouting("utun9", 1);  // the connect's batch
    leaving.take();
    {
      std::lock_guard lock(d->tmu);
      d->tunConnected = true;
    }
    for (int i = 0; i < 3; ++i) d->assertRouting("utun9", 1);  // as after an exclude
    ASSERT_EQ(ip({"route", "replace", "default", "via", "192.0.2.3"}), "");
    ASSERT_EQ(ip({"neigh", "replace", "192.0.2.3", "lladdr", "02:00:00:00:00:03", "dev", "phys0", "nud", "permanent"}),
              "");
    for (int i = 0; i < 500 && d->statHeals.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d->statHeals.load(), 1) << "the watcher re-asserts through the new gateway";
    for (int i = 0; i < 500 && d->statAsserts.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    leaked = leaving.take();
    sending = false;
    sender.join();
    d->clearRouting();
  });
  if (!failure.empty()) GTEST_SKIP() << failure;
  EXPECT_GT(before, 0) << "the capture sees what leaves by the physical link";
  EXPECT_GT(sent.load(), 1000);
  EXPECT_EQ(leaked, 0) << "of " << sent.load() << " datagrams";
  EXPECT_EQ(d->statAsserts.load(), 5);
  EXPECT_TRUE(logs.records("WARN", "route failed").empty()) << join(logs.lines(), "\n");
}

}  // namespace
}  // namespace ostrel::daemon
