// The utun device on Linux and the native-TUN run, inside network namespaces
// of their own (as root): packets through the kernel both ways, the wake-ups
// of blocked reads, the set-up failures, and a run against the test edge.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/event.h"
#include "engine/api/netstack_adapter.h"
#include "engine/config/config.h"
#include "engine/connectip/packet.h"
#include "engine/nativetun/ifconfig.h"
#include "engine/nativetun/native_tun.h"
#include "engine/nativetun/utun_device.h"
#include "tests/e2e/tunnel/engine_log_capture.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"
#include "tests/peers/edge/edge.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::boundSocket;
using ostrel::testing::inet;
using ostrel::testing::NetNs;

class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TUN devices and network namespaces";
    // The pid in the name keeps test processes that run at the same time from sharing one
    // namespace.
    ns_ = std::make_unique<NetNs>("ostrel-utun-" + std::to_string(getpid()));
    // A namespace that cannot be set up skips the test instead of failing it.
    if (!ns_->failure().empty()) GTEST_SKIP() << ns_->failure();
  }
  // An empty result from ip means the command succeeded, so this is true only while the link
  // exists in the namespace.
  bool hasLink(const std::string& name) const { return ns_->ip({"link", "show", "dev", name}).empty(); }
  // Runs ip from outside with "-n" and keeps stdout only. A query about a device that is gone
  // gives an empty string, not an error text.
  std::string show(std::vector<std::string> args) const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    args.insert(args.begin(), {"-n", ns_->name()});
    return runProcess("/usr/sbin/ip", args, o).out;
  }
  std::unique_ptr<NetNs> ns_;
};

// The reply a far host would send: addresses swapped, so the UDP checksum
// still holds.
std::vector<uint8_t> swapAddresses(std::span<const uint8_t> packet) {
  std::vector<uint8_t> p(packet.begin(), packet.end());
  // IPv4 bytes 12–15 are the source and 16–19 the destination. Both the header checksum and the
  // UDP pseudo-header sum are order-independent one's-complement sums, so swapping the two leaves
  // them valid.
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  return p;
}

// Routes 10.9.0.0/24 into utun0 and sends payload there from a UDP socket on
// the device's address 172.16.0.2:7777; the socket, for the answer.
UniqueFd sendIntoDevice(const NetNs& ns, std::string_view payload) {
  // Any failure comes back as an empty descriptor, which callers check with ASSERT_TRUE.
  if (!ns.ip({"route", "add", "10.9.0.0/24", "dev", "utun0"}).empty()) return UniqueFd();
  UniqueFd s = boundSocket(ns, SOCK_DGRAM, "172.16.0.2", 7777);
  if (!s) return s;
  ostrel::testing::setTimeouts(s.get(), 3s);
  sockaddr_in far = inet("10.9.0.1", 7777);
  if (::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far) < 0)
    return UniqueFd();
  return s;
}

using UtunDeviceTest = InNamespace;

TEST_F(UtunDeviceTest, CarriesPacketsBothWaysThroughTheKernelWithoutLinkLocalNoise) {
  std::shared_ptr<UtunDevice> dev;
  std::string failed;
  ns_->run([&] {
    auto created = UtunDevice::create("utun", 1280);
    if (!created) return void(failed = created.error().message());
    dev = *created;
    // With link-local addressing off, no IPv6 packets from the kernel appear on the device. The
    // empty "-6 addr show" below depends on this.
    disableLinkLocal(dev->name(), false);
    // The all-ones mask gives a /32, which is exactly what the address check below looks for.
    for (auto r : {SetIPv4Address(dev->name(), "172.16.0.2", "255.255.255.255"), SetInterfaceUp(dev->name())})
      if (!r) failed += r.error().message();
  });
  ASSERT_EQ(failed, "");
  EXPECT_EQ(dev->name(), "utun0");
  EXPECT_NE(show({"link", "show", "dev", "utun0"}).find("mtu 1280"), std::string::npos);
  EXPECT_NE(show({"-4", "addr", "show", "dev", "utun0"}).find("inet 172.16.0.2/32"), std::string::npos);
  EXPECT_EQ(show({"-6", "addr", "show", "dev", "utun0"}), "");
  UniqueFd s = sendIntoDevice(*ns_, "ping");
  ASSERT_TRUE(s);

  NetstackAdapter adapter(dev);
  std::vector<uint8_t> buf(1280);
  // The empty token means the read waits until the kernel delivers the datagram sent above.
  auto n = adapter.readPacket(buf, {});
  ASSERT_TRUE(n) << n.error().message();
  // 32 bytes is a 20-byte IPv4 header, plus an 8-byte UDP header, plus the 4 bytes of "ping".
  ASSERT_EQ(*n, 32u);
  auto packet = connectip::checkPacket(std::span(buf).first(*n));
  ASSERT_TRUE(packet);
  // Offset 28 is where the payload starts, after the IPv4 and UDP headers.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + 28, 4), "ping");

  ASSERT_TRUE(adapter.writePacket(swapAddresses(*packet)));  // the header's protocol is filled in
  char got[8];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(s.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  // The reply's source is the swapped destination, so the socket sees it as coming from the far
  // host.
  EXPECT_EQ(from.sin_addr.s_addr, inet("10.9.0.1", 0).sin_addr.s_addr);
}

TEST_F(UtunDeviceTest, AStopEndsAWaitingReadWithoutTakingAPacketAndCloseRemovesTheDevice) {
  std::shared_ptr<UtunDevice> dev;
  ns_->run([&] { dev = UtunDevice::create("utun", 1280).valueOr(nullptr); });
  ASSERT_TRUE(dev);
  // The third argument of read is 4 here, and the buffer is 1284 bytes. That is the 1280 MTU plus
  // room for those 4 bytes.
  std::vector<uint8_t> buf(1284);
  std::span<uint8_t> bufs[1] = {buf};
  size_t size = 0;

  std::stop_source stop;
  Result<size_t> stopped = size_t(0);
  std::thread reader([&] { stopped = dev->read(bufs, std::span(&size, 1), 4, stop.get_token()); });
  // The 50 ms pause gives the reader time to block before the stop arrives, so the stop has to
  // wake a read that is already waiting.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  reader.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), kDeviceStopped);

  OneShot returned;
  Result<size_t> closed = size_t(0);
  std::thread blocked([&] {
    // This read has no stop token, so only close can end it.
    closed = dev->read(bufs, std::span(&size, 1), 4, {});
    returned.signal();
  });
  std::this_thread::sleep_for(50ms);
  // Still blocked after 50 ms with no packet and no stop, which shows that the wake-up below comes
  // from close.
  EXPECT_FALSE(returned.signalled());
  dev->close();
  EXPECT_TRUE(returned.waitFor(1s));
  blocked.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), kDeviceClosed);
  EXPECT_FALSE(hasLink("utun0"));
  dev->close();  // twice: nothing happens
  std::span<const uint8_t> packet[1] = {buf};
  // A write after close fails with the same code as a read, not with an I/O error.
  auto late = dev->write(packet);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kDeviceClosed);
}

TEST_F(UtunDeviceTest, TakesTheNextFreeUnitOrTheNameAskedFor) {
  std::vector<std::shared_ptr<UtunDevice>> devs;
  ns_->run([&] {
    // "utun" and the empty name both take the next free unit, giving utun0 and then utun1. "utun7"
    // is taken exactly as asked.
    for (const char* name : {"utun", "", "utun7"}) devs.push_back(UtunDevice::create(name, 1400).valueOr(nullptr));
  });
  ASSERT_EQ(devs.size(), 3u);
  for (auto& d : devs) ASSERT_TRUE(d);
  EXPECT_EQ(devs[0]->name(), "utun0");
  EXPECT_EQ(devs[1]->name(), "utun1");
  EXPECT_EQ(devs[2]->name(), "utun7");
  EXPECT_EQ(devs[2]->mtu(), 1400);
}

// ---------------------------------------------------------------- Run

class RunTest : public InNamespace {
 protected:
  void SetUp() override {
    InNamespace::SetUp();
    // When the base fixture skipped, no temporary directory is made, and TearDown sees an empty
    // dir_.
    if (IsSkipped()) return;
    dir_ = ostrel::testing::makeTempDirFor("run");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void load(const std::string& host, const std::string& ipv4 = "172.16.0.2") {
    std::string path = dir_ + "/config.json";
    // The config file is written with mode 0600 and then loaded, which sets the state Run checks
    // before it starts.
    ASSERT_TRUE(writeFileAtomic(path, keys_.configJson(host, ipv4), 0600));
    ASSERT_TRUE(LoadConfig(path));
  }
  NativeTunConfig config(uint16_t port) {
    NativeTunConfig cfg;
    cfg.InterfaceName = "utun";
    cfg.Port = port;
    cfg.UseHTTP2 = true;
    // The short reconnect delay makes failed connects repeat quickly enough for the log waits
    // below.
    cfg.ReconnectDelay = 50ms;
    cfg.OnDeviceFunc = [this](const std::string& name) { record("device " + name); };
    cfg.OnConnectFunc = [this] { record("connect"); };
    cfg.OnDisconnectFunc = [this] { record("disconnect"); };
    return cfg;
  }
  void record(std::string e) {
    // The callbacks fire on the thread running Run while the test reads events, so both sides lock
    // mu_.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Checks the whole link listing, so any leftover utun device counts, whatever its unit.
  bool anyUtun() const { return show({"link", "show"}).find("utun") != std::string::npos; }

  // Run on a thread inside the namespace, until stop.
  std::thread start(NativeTunConfig cfg, Result<void>& result, OneShot& returned) {
    // cfg is copied into the thread, while result and returned are held by reference. The caller
    // must keep them alive until join. If entering the namespace fails, result keeps the value the
    // caller gave it.
    return std::thread([&, cfg]() mutable {
      if (ns_->enter()) result = engine::Run(stop_.get_token(), std::move(cfg));
      returned.signal();
    });
  }

  ostrel::testing::EdgeKeys keys_;
  ostrel::testing::EngineLogCapture log_;
  std::stop_source stop_;
  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(RunTest, RefusesToRunBeforeAConfigIsLoaded) {
  // Clearing the flag makes Run refuse before it creates any device, as the checks below confirm.
  configLoaded = false;
  Result<void> r;
  // A default stop token is enough here, because Run is expected to return at once.
  ns_->run([&] { r = engine::Run({}, config(443)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config not loaded; register first");
  EXPECT_FALSE(anyUtun());
  EXPECT_TRUE(events().empty());
}

TEST_F(RunTest, AnAddressTheToolRefusesFailsTheRunAndLeavesNoDevice) {
  // "not-an-ip" reaches the ip tool as "not-an-ip/32". The tool's refusal has to fail the run and
  // remove the device again.
  load("127.0.0.1", "not-an-ip");
  Result<void> r;
  ns_->run([&] { r = engine::Run({}, config(443)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to set IPv4 address: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("not-an-ip/32"), std::string::npos) << r.error().message();
  EXPECT_FALSE(anyUtun());
  EXPECT_TRUE(events().empty());
}

TEST_F(RunTest, AStopWithoutAConnectionReturnsWithoutADisconnectAndRemovesTheDevice) {
  load("127.0.0.1");
  Result<void> result = Error("not returned");
  OneShot returned;
  // Every connect attempt fails, so Run keeps retrying until the stop.
  std::thread run = start(config(9), result, returned);  // nothing listens on port 9
  ASSERT_TRUE(log_.waitFor("Failed to connect tunnel: ", 2)) << log_.all();
  EXPECT_TRUE(anyUtun());
  stop_.request_stop();
  EXPECT_TRUE(returned.waitFor(2s));
  run.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
  // Only the device callback fired. Without a connection there is no connect, and so no disconnect
  // either.
  EXPECT_EQ(events(), std::vector<std::string>{"device utun0"});
  EXPECT_FALSE(anyUtun());
  EXPECT_TRUE(log_.has("Created TUN device: utun0"));
  // The test expects this line even though no connection was ever made.
  EXPECT_TRUE(log_.has("Tunnel established, you may now set up routing and DNS"));
  EXPECT_TRUE(log_.has("Using HTTP/2 endpoint 127.0.0.1:9"));
}

TEST_F(RunTest, ConnectsThroughTheEdgeAndCarriesPacketsUntilTheStop) {
  load("127.0.0.1");
  edge::EdgeOptions options;
  options.key = keys_.edge;  // echo mode
  std::unique_ptr<edge::Edge> e;
  ns_->run([&] {
    if (auto started = edge::Edge::start(options)) e = std::move(started).value();
  });
  ASSERT_TRUE(e);
  NativeTunConfig cfg = config(e->port());
  cfg.OnConnect = dir_ + "/hook";
  // The hook echoes its environment, and Run logs the hook's stdout under "hook[connect]". The log
  // wait below reads the values Run passed to it.
  ASSERT_TRUE(writeFileAtomic(cfg.OnConnect, "#!/bin/sh\necho $VADRO_MODE $VADRO_IFACE $VADRO_IPV4 $VADRO_IPV6\n", 0755));
  Result<void> result = Error("not returned");
  OneShot returned;
  std::thread run = start(cfg, result, returned);
  ASSERT_TRUE(log_.waitFor("Connected to MASQUE server")) << log_.all();
  // Only the IPv4 address is on the device; the hook still learns both.
  EXPECT_TRUE(log_.waitFor("hook[connect] stdout: nativetun utun0 172.16.0.2 2606:4700:110:8a36:df92:102a:9602:fa18"))
      << log_.all();
  // The IPv6 address handed to the hook is never put on the device.
  EXPECT_EQ(show({"-6", "addr", "show", "dev", "utun0"}), "");

  // The edge answers with the addresses swapped: the datagram comes back.
  UniqueFd s = sendIntoDevice(*ns_, "hello");
  ASSERT_TRUE(s);
  char got[16];
  // Five bytes is the "hello" payload that the echoing edge sent back through the tunnel.
  EXPECT_EQ(::recv(s.get(), got, sizeof got, 0), 5);

  stop_.request_stop();
  EXPECT_TRUE(returned.waitFor(3s));
  run.join();
  EXPECT_TRUE(result.ok());
  // The order shows the device is created before the connect, and the disconnect comes only at the
  // stop.
  EXPECT_EQ(events(), (std::vector<std::string>{"device utun0", "connect", "disconnect"}));
  EXPECT_FALSE(anyUtun());
  EXPECT_FALSE(log_.has("Tunnel connection lost"));
  // One tunnel means the run never reconnected between the connect and the stop.
  EXPECT_EQ(e->stats().tunnels, 1);
}

}  // namespace
}  // namespace ostrel::engine
