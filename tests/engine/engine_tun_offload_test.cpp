// The TUN device's offloads: what the write side joins, checked by splitting
// it again as the read side does and as the kernel would finish it; and,
// through the kernel (as root), that a device with offloads and one without
// carry the same bytes of a TCP transfer and a UDP burst between two network
// namespaces, whichever end has them.
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <random>
#include <thread>

#include "engine/connectip/byte_order.h"
#include "engine/connectip/packet.h"
#include "engine/nativetun/ifconfig.h"
#include "engine/nativetun/tun_offload.h"
#include "engine/nativetun/utun_device.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using offload::Coalescer;
using offload::Splitter;
using offload::VnetHeader;
using Packet = std::vector<uint8_t>;

using connectip::put16;
using connectip::put32;

struct Flow {
  bool v6 = false;
  uint8_t proto = 6;
  uint16_t sport = 40000, dport = 443;
  uint16_t window = 502;
  bool ipOptions = false;  // IPv4 options (NOPs) before the transport header
};

// A TCP (ACK, PSH with push) or UDP packet of flow with valid checksums; the
// payload bytes follow from seq, so that a damaged or misplaced byte shows.
Packet packet(const Flow& f, uint32_t seq, size_t payload, bool push = false, uint16_t id = 0, uint8_t flags = 0) {
  size_t ip = f.v6 ? 40 : f.ipOptions ? 24 : 20, l4 = f.proto == 6 ? 32 : 8;  // TCP with a timestamp option
  Packet p(ip + l4 + payload, 0);
  if (f.v6) {
    p[0] = 0x60;
    put16(&p[4], uint16_t(l4 + payload));
    p[6] = f.proto;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = uint8_t(0x40 | ip / 4);
    if (f.ipOptions) p[20] = p[21] = p[22] = 1;
    put16(&p[2], uint16_t(p.size()));
    put16(&p[4], id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = f.proto;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    put16(&p[10], connectip::internetChecksum(std::span(p).first(ip)));
  }
  uint8_t* t = p.data() + ip;
  put16(t, f.sport);
  put16(t + 2, f.dport);
  if (f.proto == 6) {
    put32(t + 4, seq);
    put32(t + 8, 7777);  // ack
    t[12] = 8 << 4;
    t[13] = uint8_t(0x10 | (push ? 0x08 : 0) | flags);
    put16(t + 14, f.window);
    t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
    put32(t + 24, 1000), put32(t + 28, 2000);
  } else {
    put16(t + 4, uint16_t(l4 + payload));
  }
  for (size_t i = 0; i < payload; ++i) p[ip + l4 + i] = uint8_t((seq + i) * 7 + 3);
  std::span<const uint8_t> addr = f.v6 ? std::span(p).subspan(8, 32) : std::span(p).subspan(12, 8);
  uint32_t pseudo = uint32_t(connectip::onesSum(addr)) + f.proto + uint32_t(l4 + payload);
  put16(t + (f.proto == 6 ? 16 : 6), connectip::internetChecksum(std::span(p).subspan(ip), pseudo));
  return p;
}

// Full-sized segments of one flow, numbered on from seq.
std::vector<Packet> segments(const Flow& f, size_t n, uint32_t seq = 1000, size_t size = 1200) {
  std::vector<Packet> out;
  for (size_t i = 0; i < n; ++i) out.push_back(packet(f, seq + uint32_t(i * size), size, false, uint16_t(100 + i)));
  return out;
}

// What the kernel gets from a plan, turned back into the packets a reader of
// the device would see: each joined write split again. Every joined write's
// checksum, finished the way the kernel finishes it, must hold.
std::vector<Packet> throughThePlan(Coalescer& c, const std::vector<Packet>& in, size_t& writes) {
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  c.plan(spans);
  writes = c.writes();
  std::vector<Packet> out;
  for (size_t w = 0; w < c.writes(); ++w) {
    Packet bytes;
    for (const iovec& v : c.write(w))
      bytes.insert(bytes.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    auto h = VnetHeader::decode(bytes.data());
    Packet whole(bytes.begin() + offload::kVnetHeaderSize, bytes.end());
    if (!h.segmented()) {
      EXPECT_EQ(h.flags, 0);
      out.push_back(whole);
      continue;
    }
    Packet finished = whole;
    EXPECT_TRUE(offload::completeChecksum(h, finished));
    size_t ip = (whole[0] >> 4) == 4 ? 20 : 40;
    std::span<const uint8_t> addr = ip == 20 ? std::span(finished).subspan(12, 8) : std::span(finished).subspan(8, 32);
    uint32_t pseudo = uint32_t(connectip::onesSum(addr)) + finished[ip == 20 ? 9 : 6] + uint32_t(finished.size() - ip);
    EXPECT_EQ(connectip::onesSum(std::span(finished).subspan(ip), pseudo), 0xffff) << "write " << w;
    Splitter s;
    EXPECT_TRUE(s.start(h, whole));
    while (!s.done()) {
      Packet seg(2048);
      seg.resize(s.next(seg));
      out.push_back(seg);
    }
  }
  return out;
}

struct PlanCase {
  const char* name;
  std::vector<Packet> packets;
  size_t writes;
  bool udp = false;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class CoalescerPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CoalescerPlan, SplitsBackIntoTheVeryPacketsInTheirFlowsOrder) {
  const PlanCase& c = GetParam();
  Coalescer coalescer(true, c.udp);
  size_t writes = 0;
  auto out = throughThePlan(coalescer, c.packets, writes);
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(out, c.packets);  // the cases keep one order within each flow and across
}

std::vector<PlanCase> planCases() {
  Flow tcp, tcp6{true}, udp{false, 17, 5000, 53};
  std::vector<PlanCase> cases;
  auto run = segments(tcp, 10);
  run.push_back(packet(tcp, 1000 + 10 * 1200, 300, true, 110));
  cases.push_back({"ARunOfSegmentsAndAShortPushedLastIsOneWrite", run, 1});
  cases.push_back({"Ipv6SegmentsToo", segments(tcp6, 8), 1});
  auto gap = segments(tcp, 6);
  gap.erase(gap.begin() + 3);
  cases.push_back({"AGapInTheSequenceStartsAnother", gap, 2});
  auto damaged = segments(tcp, 6);
  damaged[3][100] ^= 0x40;  // its checksum no longer holds: the kernel must see it as it is, and drop it
  cases.push_back({"ADamagedSegmentIsNeverJoined", damaged, 3});
  auto damagedHeader = segments(tcp, 6);
  damagedHeader[3][5] ^= 0x40;  // in the id, which no transport checksum covers
  cases.push_back({"ADamagedIpv4HeaderIsNeverJoined", damagedHeader, 3});
  auto pushed = segments(tcp, 6);
  pushed[2] = packet(tcp, 1000 + 2 * 1200, 1200, true, 102);
  cases.push_back({"APushEndsAWrite", pushed, 2});
  auto ack = segments(tcp, 4);
  ack.insert(ack.begin() + 2, packet(tcp, 1000 + 2 * 1200, 0));
  cases.push_back({"APureAckIsNotOvertakenByItsFlowsData", ack, 3});
  auto fin = segments(tcp, 3);
  fin[1] = packet(tcp, 1000 + 1200, 1200, false, 101, 0x01);
  cases.push_back({"AFinIsAlone", fin, 3});
  cases.push_back({"UdpOfOneSizeJoinsWithUdpOffload", segments(udp, 8), 1, true});
  cases.push_back({"UdpGoesAloneWithoutIt", segments(udp, 3), 3});
  // The joined packet's one header must hold for every segment in it.
  Flow wider = tcp;
  wider.window = 9000;
  auto window = segments(tcp, 6);
  window[3] = packet(wider, 1000 + 3 * 1200, 1200, false, 103);
  cases.push_back({"AWindowUpdateIsNotLost", window, 3});
  // A packet of the flow whose ports are not where the joined ones have them
  // must still not be overtaken by the flow's later packets.
  auto around = [](std::vector<Packet> first, Packet between, std::vector<Packet> then) {
    first.push_back(between);
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  Flow withOptions = tcp, udp6{true, 17, 5000, 53};
  withOptions.ipOptions = true;
  cases.push_back({"APacketWithIpOptionsIsNotOvertaken",
                   around(segments(tcp, 2), packet(withOptions, 1000 + 2 * 1200, 0), segments(tcp, 2, 1000 + 2 * 1200)),
                   3});
  Packet extended = packet(udp6, 0, 1200);
  extended.insert(extended.begin() + 40, {17, 0, 1, 4, 0, 0, 0, 0});  // destination options: PadN
  extended[6] = 60;
  put16(&extended[4], uint16_t(extended.size() - 40));
  cases.push_back({"APacketWithAnExtensionHeaderIsNotOvertaken",
                   around(segments(udp6, 2), extended, segments(udp6, 2, 5000)), 3, true});
  Packet fragment = packet(udp, 0, 1200);
  fragment.erase(fragment.begin() + 20, fragment.begin() + 28);  // a datagram's second fragment: no ports in it
  put16(&fragment[2], uint16_t(fragment.size()));
  put16(&fragment[6], 1480 / 8);
  fragment[10] = fragment[11] = 0;
  put16(&fragment[10], connectip::internetChecksum(std::span(fragment).first(20)));
  cases.push_back(
      {"ALaterFragmentIsNotOvertaken", around(segments(udp, 2), fragment, segments(udp, 2, 5000)), 3, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CoalescerPlan, ::testing::ValuesIn(planCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoalescerPlan, InterleavedFlowsAreJoinedFlowByFlow) {
  Flow a, b{false, 6, 40001, 443};
  auto as = segments(a, 5), bs = segments(b, 5, 9000);
  std::vector<Packet> mixed;
  for (size_t i = 0; i < 5; ++i) mixed.insert(mixed.end(), {as[i], bs[i]});
  Coalescer c(true, false);
  size_t writes = 0;
  auto out = throughThePlan(c, mixed, writes);
  EXPECT_EQ(writes, 2u);
  EXPECT_EQ(c.joined(), 8u);
  std::vector<Packet> expected = as;
  expected.insert(expected.end(), bs.begin(), bs.end());
  EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------- through the kernel

using ostrel::testing::NetNs;

// Two namespaces, each with a device: a at 10.7.0.1, b at 10.7.0.2, routed
// to each other through the devices, and a wire in between that moves what
// one device reads to the other, a batch at a time.
class TwoDevices {
 public:
  TwoDevices(bool offloadA, bool offloadB)
      : a_("ostrel-offa-" + std::to_string(getpid())), b_("ostrel-offb-" + std::to_string(getpid())) {
    failure = a_.failure() + b_.failure();
    if (failure.empty()) failure = make(a_, devA_, offloadA, "10.7.0.1", "10.7.0.2");
    if (failure.empty()) failure = make(b_, devB_, offloadB, "10.7.0.2", "10.7.0.1");
    if (!failure.empty()) return;
    wires_.emplace_back([this](std::stop_token s) { wire(*devA_, *devB_, s); });
    wires_.emplace_back([this](std::stop_token s) { wire(*devB_, *devA_, s); });
  }
  ~TwoDevices() {
    for (auto& w : wires_) w.request_stop();
    wires_.clear();
  }

  const NetNs& a() const { return a_; }
  const NetNs& b() const { return b_; }
  UtunDevice& devA() { return *devA_; }
  UtunDevice& devB() { return *devB_; }
  std::string failure;

 private:
  static std::string make(const NetNs& ns, std::shared_ptr<UtunDevice>& dev, bool offloads, const char* self,
                          const char* peer) {
    std::string failed;
    ns.run([&] {
      auto created = UtunDevice::create("utun", 1280, offloads);
      if (!created) return void(failed = created.error().message());
      dev = *created;
      disableLinkLocal(dev->name(), false);
      for (auto r : {SetIPv4Address(dev->name(), self, "255.255.255.255"), SetInterfaceUp(dev->name())})
        if (!r) failed += r.error().message();
    });
    if (!failed.empty()) return failed;
    if (offloads && !dev->offloads()) return "the kernel refuses TUN offloads";
    failed = ns.ip({"link", "set", "utun0", "txqueuelen", "10000"});
    return failed.empty() ? ns.ip({"route", "add", std::string(peer) + "/32", "dev", "utun0"}) : failed;
  }
  static void wire(UtunDevice& from, UtunDevice& to, std::stop_token stop) {
    std::vector<Packet> storage(from.batchSize(), Packet(1281));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(bufs.size());
    std::vector<std::span<const uint8_t>> packets(bufs.size());
    for (;;) {
      auto n = from.read(bufs, sizes, 1, stop);
      if (!n) return;
      for (size_t i = 0; i < *n; ++i) packets[i] = bufs[i].subspan(1, sizes[i]);
      if (!to.write(std::span(packets).first(*n))) return;
    }
  }

  NetNs a_, b_;
  std::shared_ptr<UtunDevice> devA_, devB_;
  std::vector<std::jthread> wires_;
};

std::string pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

struct Ends {
  const char* name;
  bool a, b;
};
void PrintTo(const Ends& e, std::ostream* os) { *os << e.name; }

class OffloadThroughTheKernel : public ::testing::TestWithParam<Ends> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TUN devices and network namespaces";
    net_ = std::make_unique<TwoDevices>(GetParam().a, GetParam().b);
    if (net_->failure == "the kernel refuses TUN offloads") GTEST_SKIP() << net_->failure;
    ASSERT_EQ(net_->failure, "");
  }
  std::unique_ptr<TwoDevices> net_;
};

TEST_P(OffloadThroughTheKernel, CarriesATcpTransferBothWaysAndAUdpBurstByteForByte) {
  using ostrel::testing::boundSocket;
  using ostrel::testing::inet;
  // TCP: 4 MiB from a to b, echoed back.
  UniqueFd listener = boundSocket(net_->b(), SOCK_STREAM, "10.7.0.2", 9000);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::thread echo([&] {
    UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ostrel::testing::setTimeouts(c.get(), 5s);
    char buf[65536];
    for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;)
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c.get(), buf + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
  });
  UniqueFd tcp = ostrel::testing::tcpConnect(net_->a(), "10.7.0.2", 9000, 5s);
  ASSERT_TRUE(tcp);
  const std::string data = pattern(4 << 20, 1);
  std::string back = ostrel::testing::tcpEcho(tcp.get(), data);
  ::shutdown(tcp.get(), SHUT_WR);
  echo.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs";

  // UDP: datagrams of one size sent as segmentation-offload sends (UDP_SEGMENT),
  // then single ones of other sizes; each says which it is.
  UniqueFd rx = boundSocket(net_->b(), SOCK_DGRAM, "10.7.0.2", 9001);
  UniqueFd tx = boundSocket(net_->a(), SOCK_DGRAM, "10.7.0.1", 0);
  ASSERT_TRUE(rx && tx);
  int buffer = 8 << 20;
  ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ostrel::testing::setTimeouts(rx.get(), 2s);
  sockaddr_in to = inet("10.7.0.2", 9001);
  ASSERT_EQ(::connect(tx.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<std::string> sent;
  constexpr uint16_t kSegment = 1200;
  int segment = kSegment;
  ::setsockopt(tx.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
  for (uint32_t batch = 0; batch < 40; ++batch) {
    std::string burst;
    for (uint32_t i = 0; i < 10; ++i) {
      sent.push_back(pattern(kSegment, 1000 + uint32_t(sent.size())));
      burst += sent.back();
    }
    ASSERT_EQ(::send(tx.get(), burst.data(), burst.size(), 0), ssize_t(burst.size()));
  }
  segment = 0;
  ::setsockopt(tx.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
  for (size_t size : {1u, 100u, 999u, 1252u}) {
    sent.push_back(pattern(size, 1000 + uint32_t(sent.size())));
    ASSERT_EQ(::send(tx.get(), sent.back().data(), size, 0), ssize_t(size));
  }
  std::vector<std::string> received;
  char buf[2048];
  for (ssize_t n; received.size() < sent.size() && (n = ::recv(rx.get(), buf, sizeof buf, 0)) >= 0;)
    received.emplace_back(buf, size_t(n));
  EXPECT_EQ(received, sent);

  // The offloads were used where they are on, or the test proves nothing.
  if (GetParam().a) {
    EXPECT_GT(net_->devA().split(), 0u);
  }
  if (GetParam().b) {
    EXPECT_GT(net_->devB().coalesced(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, OffloadThroughTheKernel,
                         ::testing::Values(Ends{"OffloadsAtBothEnds", true, true},
                                           Ends{"PlainAtBothEnds", false, false},
                                           Ends{"OffloadsOnlyAtTheSender", true, false},
                                           Ends{"OffloadsOnlyAtTheReceiver", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::engine
