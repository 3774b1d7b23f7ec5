/*
 * Tests NetworkTrafficMonitor with its counters, clock and ticker supplied by the fixture, so
 * every sample is driven by hand. ManualTicker keeps the tick callback the monitor hands it. Each
 * second() moves the clock one second and fires one tick, and the monitor then reads the fixture's
 * LinkCounters and turns the change since its last reading into rates, totals, uptime and a
 * 24-entry history. Further tests cover start, stop, reset and the text formatters. Two system
 * tests, needing root and a Qt event loop, use a real TUN device in a private network namespace
 * and the shared monitor.
 */
#include "app/services/traffic_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstring>
#include <thread>

#include "common/unique_fd.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;

namespace {

using SysTime = std::chrono::system_clock::time_point;

// The test fires the ticks itself.
class ManualTicker : public NetworkTrafficMonitor::Ticker {
 public:
  // slot_ points at a callback owned by the test. start stores the tick there and ignores the
  // interval, and stop clears it, so an empty slot shows the timer is gone.
  explicit ManualTicker(std::function<void()>* slot) : slot_(slot) {}
  void start(std::chrono::milliseconds, std::function<void()> tick) override { *slot_ = std::move(tick); }
  void stop() override { *slot_ = nullptr; }

 private:
  std::function<void()>* slot_;
};

// monitor_ is declared last, so now, links and tick_ are already constructed when its initializer
// calls deps(), whose lambdas capture this and &tick_.
class Monitor : public ::testing::Test {
 protected:
  Monitor() : monitor_(deps()) {}

  NetworkTrafficMonitor::Dependencies deps() {
    NetworkTrafficMonitor::Dependencies d;
    // Returns the current links on each tick; setting links to nullopt stands for a failed
    // interface query.
    d.counters = [this] { return links; };
    d.clock = [this] { return now; };
    d.ticker = std::make_unique<ManualTicker>(&tick_);
    return d;
  }

  // Advances the clock by a second and fires the timer when it runs.
  void second() {
    now += 1s;
    if (tick_) tick_();
  }

  SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  // Starts as an empty list rather than nullopt, so a query succeeds but finds no interfaces.
  std::optional<std::vector<LinkCounters>> links = std::vector<LinkCounters>{};
  std::function<void()> tick_;
  NetworkTrafficMonitor monitor_;
};

}  // namespace

// A fresh monitor already holds 24 zero samples, one per second, ending one second before now,
// each with its own id.
TEST_F(Monitor, NewMonitorIsStoppedWithZeroHistory) {
  EXPECT_FALSE(monitor_.isMonitoring());
  EXPECT_EQ(monitor_.downSpeed(), 0);
  EXPECT_EQ(monitor_.totalRxBytes(), 0);
  EXPECT_EQ(monitor_.uptimeSeconds(), 0);
  const auto& h = monitor_.speedHistory();
  ASSERT_EQ(h.size(), 24u);
  EXPECT_EQ(h.front().timestamp, now - 24s);
  EXPECT_EQ(h.back().timestamp, now - 1s);
  EXPECT_NE(h[0].id, h[1].id);
  for (const auto& s : h) EXPECT_EQ(s.downBytesPerSec + s.upBytesPerSec, 0);
}

// Only utun links count. At start the sum is 100+50 = 150 down and 10+5 = 15 up. After utun0 moves
// to 1100/210 the sum is 1150/215, giving 1000 down and 200 up. After utun3 moves to 550 the sum
// is 1650, giving 500 down and 0 up. The totals add up to 1500/200, and three notices are expected
// across the start and the two ticks.
TEST_F(Monitor, RatesFollowTheCountersOfAllUtunInterfaces) {
  links = std::vector<LinkCounters>{{"eth0", 900, 900}, {"utun0", 100, 10}, {"utun3", 50, 5}, {"lo", 7, 7}};
  int notices = 0;
  Subscription sub = monitor_.observe([&] { ++notices; });
  monitor_.start(std::string());  // empty name: every utun interface
  EXPECT_TRUE(monitor_.isMonitoring());
  (*links)[1] = {"utun0", 1100, 210};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 1000);
  EXPECT_EQ(monitor_.upSpeed(), 200);
  (*links)[2] = {"utun3", 550, 5};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 500);
  EXPECT_EQ(monitor_.upSpeed(), 0);
  EXPECT_EQ(monitor_.totalRxBytes(), 1500);
  EXPECT_EQ(monitor_.totalTxBytes(), 200);
  EXPECT_EQ(monitor_.uptimeSeconds(), 2);
  ASSERT_EQ(monitor_.speedHistory().size(), 24u);
  EXPECT_EQ(monitor_.speedHistory().back().downBytesPerSec, 500);
  EXPECT_EQ(monitor_.speedHistory().back().timestamp, now);
  EXPECT_EQ(notices, 3);
}

// A start reading of 0 makes the next interval count 0, even though 4000 arrived. A reading below
// the previous one (10 after 6000) is taken as a wrap and counts 0 down, while the upload still
// counts 4200-4100 = 100. The rise from 10 to 1010 then counts 1000. A failed query counts 0, so
// the total is 2000+1000 = 3000.
TEST_F(Monitor, ZeroReadingsWrapsAndVanishedInterfacesCountZero) {
  links = std::vector<LinkCounters>{{"utun5", 0, 0}};
  monitor_.start("utun5");
  (*links)[0] = {"utun5", 4000, 4000};
  second();  // the first interval after a zero reading
  EXPECT_EQ(monitor_.downSpeed(), 0);
  (*links)[0] = {"utun5", 6000, 4100};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 2000);
  (*links)[0] = {"utun5", 10, 4200};  // received counter wrapped at 2^32
  second();
  EXPECT_EQ(monitor_.downSpeed(), 0);
  EXPECT_EQ(monitor_.upSpeed(), 100);
  (*links)[0] = {"utun5", 1010, 4300};
  second();  // counts normally from the new value
  EXPECT_EQ(monitor_.downSpeed(), 1000);
  links.reset();  // the interface query failed
  second();
  EXPECT_EQ(monitor_.downSpeed(), 0);
  EXPECT_EQ(monitor_.totalRxBytes(), 3000);
}

// Retargeting keeps the last reading, start time and totals. The last reading was 1100, the sum
// over both links, so utun1's 150 looks like a wrap and counts 0. Counting resumes with 250-150 =
// 100.
TEST_F(Monitor, StartWhileRunningOnlyRetargets) {
  links = std::vector<LinkCounters>{{"utun1", 100, 100}, {"utun2", 1000, 1000}};
  monitor_.start(std::nullopt);
  second();
  auto history = monitor_.speedHistory();
  monitor_.start(std::string());  // no name: nothing changes
  EXPECT_EQ(monitor_.speedHistory(), history);
  monitor_.start("utun1");
  EXPECT_EQ(monitor_.uptimeSeconds(), 1);  // start time and totals stay
  (*links)[0] = {"utun1", 150, 100};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 0);  // 150 after a last reading of 1100 (both interfaces)
  (*links)[0] = {"utun1", 250, 100};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 100);
  EXPECT_EQ(monitor_.uptimeSeconds(), 3);
}

// An interface name that matches nothing gives zero rates, even while other utun counters move.
TEST_F(Monitor, UnknownInterfaceGivesZeroRates) {
  links = std::vector<LinkCounters>{{"utun0", 100, 100}};
  monitor_.start("utun9");
  (*links)[0] = {"utun0", 900, 900};
  second();
  EXPECT_EQ(monitor_.downSpeed(), 0);
  EXPECT_EQ(monitor_.upSpeed(), 0);
}

// From 100 to 300 gives 200 down. stop zeroes the current speed but keeps totals, uptime and
// history, and drops the ticker. reset clears totals and uptime and refills the history with zeros
// ending one second before now.
TEST_F(Monitor, StopKeepsTotalsAndResetClearsThem) {
  links = std::vector<LinkCounters>{{"utun0", 100, 100}};
  monitor_.start(std::nullopt);
  (*links)[0] = {"utun0", 300, 400};
  second();
  monitor_.stop();
  EXPECT_FALSE(monitor_.isMonitoring());
  EXPECT_EQ(monitor_.downSpeed(), 0);
  EXPECT_EQ(monitor_.totalRxBytes(), 200);
  EXPECT_EQ(monitor_.uptimeSeconds(), 1);
  EXPECT_EQ(monitor_.speedHistory().back().downBytesPerSec, 200);
  EXPECT_FALSE(tick_);  // the timer is gone
  monitor_.reset();
  EXPECT_EQ(monitor_.totalRxBytes(), 0);
  EXPECT_EQ(monitor_.totalTxBytes(), 0);
  EXPECT_EQ(monitor_.uptimeSeconds(), 0);
  ASSERT_EQ(monitor_.speedHistory().size(), 24u);
  EXPECT_EQ(monitor_.speedHistory().back().downBytesPerSec, 0);
  EXPECT_EQ(monitor_.speedHistory().back().timestamp, now - 1s);
}

// When the clock moves back, uptime is expected to stay at 0 rather than go negative.
TEST_F(Monitor, UptimeNeverNegative) {
  monitor_.start(std::nullopt);
  now -= 10s;  // the wall clock went back
  if (tick_) tick_();
  EXPECT_EQ(monitor_.uptimeSeconds(), 0);
}

// Speeds below 1024 print as whole B/s. Larger speeds use one decimal in KB, MB or GB per second,
// and negative or NaN speeds print as 0 B/s. Byte counts in GB get two decimals, and a negative
// count prints unchanged. Uptime is MM:SS under an hour and HH:MM:SS from one hour on, with hours
// past 99 not capped.
TEST(TrafficFormat, SpeedBytesAndUptime) {
  using M = NetworkTrafficMonitor;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(M::formatSpeed(1023), P("1023", "B/s"));
  EXPECT_EQ(M::formatSpeed(1024), P("1.0", "KB/s"));
  EXPECT_EQ(M::formatSpeed(1536), P("1.5", "KB/s"));
  EXPECT_EQ(M::formatSpeed(-5), P("0", "B/s"));
  EXPECT_EQ(M::formatSpeed(std::nan("")), P("0", "B/s"));
  EXPECT_EQ(M::formatSpeed(1048576 * 2.25), P("2.2", "MB/s"));
  EXPECT_EQ(M::formatSpeed(1073741824.0 * 3), P("3.0", "GB/s"));
  EXPECT_EQ(M::formatBytes(1023), "1023 B");
  EXPECT_EQ(M::formatBytes(1024), "1.0 KB");
  EXPECT_EQ(M::formatBytes(1048576), "1.0 MB");
  EXPECT_EQ(M::formatBytes(1073741824), "1.00 GB");
  EXPECT_EQ(M::formatBytes(-1), "-1 B");
  EXPECT_EQ(M::formatUptime(59), "00:59");
  EXPECT_EQ(M::formatUptime(3599), "59:59");
  EXPECT_EQ(M::formatUptime(3600), "01:00:00");
  EXPECT_EQ(M::formatUptime(360000), "100:00:00");
}

namespace {

// A TUN device in a network namespace of its own, for the thread that made it.
class PrivateTun {
 public:
  bool open(const char* name) {
    if (unshare(CLONE_NEWNET) != 0) return false;
    // No IPv6 router solicitations adding to the counters.
    for (const char* knob :
         {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      UniqueFd f(::open(knob, O_WRONLY | O_CLOEXEC));
      // A failed write is ignored; the cast with ! only silences the unused-result warning.
      if (f) (void)!::write(f.get(), "1", 1);
    }
    fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd_) return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN;  // with the 4-byte packet information header
    // Copies at most IFNAMSIZ-1 bytes, and the zeroed ifr keeps the name terminated.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd_.get(), TUNSETIFF, &ifr) != 0) return false;
    UniqueFd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &sin->sin_addr);
    if (ioctl(ctl.get(), SIOCSIFADDR, &ifr) != 0) return false;
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    if (ioctl(ctl.get(), SIOCSIFNETMASK, &ifr) != 0) return false;
    // Reads the current flags first so that only UP and RUNNING are added.
    if (ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) == 0;
  }

  // Hands the kernel one IPv4 packet of the given length: received bytes.
  bool inject(size_t length) {
    // The frame is the 4-byte packet information header, with the protocol in bytes 2 and 3
    // big-endian, followed by an IPv4 header of 20 bytes. Its total length field equals length, so
    // the received count moves by length and the header bytes are not added on top.
    std::vector<uint8_t> frame(4 + length, 0);
    frame[2] = ETH_P_IP >> 8;
    frame[3] = ETH_P_IP & 0xFF;
    uint8_t* ip = frame.data() + 4;
    ip[0] = 0x45;
    ip[2] = uint8_t(length >> 8);
    ip[3] = uint8_t(length);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "10.77.0.2", ip + 12);
    inet_pton(AF_INET, "10.77.0.1", ip + 16);
    return ::write(fd_.get(), frame.data(), frame.size()) == ssize_t(frame.size());
  }

  // Sends one UDP datagram out through the device and reads it off the
  // device: a TUN device counts sent bytes when they are read.
  bool sendOut(size_t payload) {
    // The datagram is routed out through the device because its target lies in the device's /24.
    // The read expects the header, 20 bytes of IPv4, 8 of UDP and the payload, waiting up to two
    // seconds.
    if (!sendDatagram(payload)) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    std::vector<uint8_t> buf(65536);
    return ::read(fd_.get(), buf.data(), buf.size()) == ssize_t(4 + 20 + 8 + payload);
  }

 private:
  bool sendDatagram(size_t payload) {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    std::vector<char> data(payload, 'x');
    return sendto(s.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(payload);
  }

  UniqueFd fd_;
};

}  // namespace

// No counters or clock are set, so the monitor reads the system's interfaces. Traffic before start
// makes the first reading non-zero, avoiding the zero-reading rule. After start, 84 bytes are
// injected (84 down) and 20+8+72 = 100 bytes are sent out (100 up). After a stop and a retargeted
// start, 60 more arrive, and the total of 84+60 = 144 shows stop kept it.
TEST(TrafficMonitorSystem, WrittenPacketMovesTheCounters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Namespaces belong to the thread: the whole test runs on one of its own.
  std::thread([] {
    PrivateTun tun;
    ASSERT_TRUE(tun.open("utun7")) << std::strerror(errno);
    std::function<void()> tick;
    NetworkTrafficMonitor::Dependencies deps;
    deps.ticker = std::make_unique<ManualTicker>(&tick);
    NetworkTrafficMonitor monitor(std::move(deps));

    ASSERT_TRUE(tun.inject(100));  // a non-zero first reading
    ASSERT_TRUE(tun.sendOut(20));
    monitor.start(std::nullopt);
    ASSERT_TRUE(tun.inject(84));
    ASSERT_TRUE(tun.sendOut(72));  // 20 + 8 + 72 bytes on the wire
    tick();
    EXPECT_EQ(monitor.downSpeed(), 84);
    EXPECT_EQ(monitor.upSpeed(), 100);

    monitor.stop();
    monitor.start("utun7");
    ASSERT_TRUE(tun.inject(60));
    tick();
    EXPECT_EQ(monitor.downSpeed(), 60);
    EXPECT_EQ(monitor.totalRxBytes(), 144);
  }).join();
}

// shared() returns one instance. Started on lo under a QCoreApplication, it should tick from the
// event loop. The observer quits the loop once the newest history id changes, and the 3-second
// timer bounds the wait if no tick comes.
TEST(TrafficMonitorSystem, SharedMonitorTicksOnTheQtMainLoop) {
  int argc = 1;
  char name[] = "traffic_monitor_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  NetworkTrafficMonitor& monitor = NetworkTrafficMonitor::shared();
  EXPECT_EQ(&monitor, &NetworkTrafficMonitor::shared());
  EXPECT_FALSE(monitor.isMonitoring());
  auto before = monitor.speedHistory().back().id;
  Subscription sub = monitor.observe([&] {
    if (monitor.isMonitoring() && monitor.speedHistory().back().id != before) app.quit();
  });
  monitor.start(std::string("lo"));
  QTimer::singleShot(3000, &app, [&] { app.quit(); });
  app.exec();
  EXPECT_NE(monitor.speedHistory().back().id, before);  // one tick arrived
  // reset is expected to leave the shared monitor stopped as well as cleared.
  monitor.reset();
  EXPECT_FALSE(monitor.isMonitoring());
}
