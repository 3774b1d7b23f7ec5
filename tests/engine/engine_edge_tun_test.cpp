// The test edge's TUN mode end to end: a UDP datagram written into the
// CONNECT-IP connection comes out of the edge's TUN device inside a network
// namespace of its own, and the answer of a real socket there comes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/event.h"
#include "common/process.h"
#include "common/text.h"
#include "engine/connectip/packet.h"
#include "engine/http2/connect_tunnel_http2.h"
#include "engine/tls/identity.h"
#include "tests/peers/edge/edge.h"

namespace ostrel::engine::http2 {
namespace {

// Runs the ip command with a five-second limit and turns any failure into an Error that names the
// arguments, the failure text and the command's output, so a failed setup step says which step it
// was.
Result<void> ip(const std::vector<std::string>& args) {
  RunOptions options;
  options.timeout = std::chrono::seconds(5);
  auto r = runProcess("ip", args, options);
  if (!r.success()) return Error("ip " + join(args, " ") + ": " + r.failureText() + ": " + r.out);
  return {};
}

// Creates a network namespace named after the test process's pid when constructed, and deletes it
// when destroyed only if creation succeeded; callers check ok() before using name().
class Namespace {
 public:
  Namespace() : name_("ostrel-edge-" + std::to_string(getpid())) { ok_ = ip({"netns", "add", name_}).ok(); }
  ~Namespace() {
    if (ok_) [[maybe_unused]] auto r = ip({"netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // A UDP socket bound inside the namespace.
  UniqueFd udpSocket(const char* address, uint16_t port) const {
    int fd = -1;
    // setns moves only the calling thread, so the socket is made on a short-lived thread that is
    // joined before returning; the socket keeps the namespace it was created in, and the test's
    // own thread never leaves the host namespace. If open or setns fails, fd stays -1 and an empty
    // UniqueFd is returned.
    std::thread([&] {
      UniqueFd ns(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) < 0) return;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      inet_pton(AF_INET, address, &sin.sin_addr);
      // A failed bind closes the socket and reports -1, the same empty result the caller sees for
      // a failed setns.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    return UniqueFd(fd);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Builds a 20-byte IPv4 header without options, an 8-byte UDP header, then the body; for "ping"
// the packet is 28 + 4 = 32 bytes, which is the size the reply is later checked against.
Bytes udp(const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport, std::string_view body) {
  Bytes p(28 + body.size(), 0);
  // 0x45 is version 4 with a header length of 5 32-bit words; offset 8 is the TTL (64) and offset
  // 9 the protocol, 17 for UDP.
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // The header checksum is taken while bytes 10 and 11 are still zero from the constructor, as the
  // IPv4 checksum rule requires.
  uint16_t sum = connectip::internetChecksum(std::span(p).first(20));
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  p[20] = uint8_t(sport >> 8), p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8), p[23] = uint8_t(dport);
  p[24] = uint8_t((8 + body.size()) >> 8), p[25] = uint8_t(8 + body.size());  // checksum 0: none
  std::copy(body.begin(), body.end(), p.begin() + 28);
  return p;
}

TEST(EdgeTun, DatagramsCrossTheEdgesTunDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a TUN device and a network namespace";
  Namespace ns;
  ASSERT_TRUE(ns.ok());

  auto device = *EcPrivateKey::generate();
  auto endpointKey = *EcPrivateKey::generate();
  auto tls = *PrepareTlsConfig(*GenerateCert(device, *device.publicKey()), device, "", *endpointKey.publicKey());
  edge::EdgeOptions o;
  o.key = endpointKey;
  o.tun = "oedge%d";
  auto e = edge::Edge::start(o);
  ASSERT_TRUE(e) << e.error().message();
  const std::string tun = (*e)->tunName();
  for (auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", tun, "netns", ns.name()},
           {"-n", ns.name(), "addr", "add", "10.77.0.1/24", "dev", tun},
           {"-n", ns.name(), "link", "set", tun, "up"},
           {"-n", ns.name(), "route", "add", "172.16.0.0/24", "dev", tun}})
    ASSERT_TRUE(ip(args)) << ip(args).error().message();
  UniqueFd server = ns.udpSocket("10.77.0.1", 5555);
  ASSERT_TRUE(server);
  // A three-second receive timeout keeps recvfrom from blocking forever if the datagram never
  // arrives; n is then -1 and the ASSERT_EQ fails.
  timeval tv{3, 0};
  ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Http2TunnelOptions options;
  options.environment = Environment{};
  EndpointAddr ep{EndpointAddr::Network::Tcp, *IpAddress::parse("127.0.0.1"), (*e)->port()};
  auto t = connectTunnelHTTP2({}, tls, "https://edge.test", ep, options);
  ASSERT_TRUE(t) << t.error().message();

  const uint8_t device4[4] = {172, 16, 0, 2}, far4[4] = {10, 77, 0, 1};
  Bytes out = udp(device4, far4, 4000, 5555, "ping");
  // writePacket takes a buffer, an offset and a length; the packet starts one byte in, the same
  // layout the HTTP/2 tests' send helper builds.
  Bytes buf(1 + out.size());
  std::copy(out.begin(), out.end(), buf.begin() + 1);
  ASSERT_TRUE(t->connection->writePacket(buf, 1, out.size()));

  char got[16];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(server.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  char fromText[INET_ADDRSTRLEN];
  // The source address arrives unchanged, which shows the edge wrote the packet into the TUN
  // device as it was sent.
  EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText), "172.16.0.2");
  ASSERT_EQ(::sendto(server.get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 4);

  // The kernel's answer, back through the tunnel; the watchdog bounds the wait.
  OneShot done;
  // If no UDP reply has come within three seconds, the watchdog closes the connection; that ends
  // the blocked readPacket with an error and so the loop. When a reply does come, done.signal lets
  // the watchdog return at once.
  std::thread watchdog([&, c = t->connection] {
    if (!done.waitFor(std::chrono::seconds(3))) c->close();
  });
  Result<std::span<const uint8_t>> reply = Error("none");
  for (;;) {  // the kernel may send other packets first (router solicitations)
    reply = t->connection->readPacket();
    // Only a packet whose version nibble is 4 and whose protocol byte is 17 (UDP) ends the loop; a
    // read error ends it as well.
    if (!reply || ((*reply)[0] >> 4 == 4 && (*reply)[9] == 17)) break;
  }
  done.signal();
  watchdog.join();
  ASSERT_TRUE(reply) << reply.error().message();
  // 32 bytes: a 20-byte IPv4 header, an 8-byte UDP header and the 4 bytes of "pong".
  ASSERT_EQ(reply->size(), 32u);
  // The addresses are swapped relative to the request: the namespace address is the source at
  // offset 12 and the device address the destination at offset 16.
  EXPECT_TRUE(std::equal(reply->begin() + 12, reply->begin() + 16, far4));
  EXPECT_TRUE(std::equal(reply->begin() + 16, reply->begin() + 20, device4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->data()) + 28, 4), "pong");
}

}  // namespace
}  // namespace ostrel::engine::http2
