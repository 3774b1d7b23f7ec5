// Packets through CONNECT-IP over HTTP/2 and back, against the local edge on
// loopback (echo mode): one writer and one reader thread, as the pumps run.
//   bench_http2_tunnel [seconds=5] [packet bytes=1280]
// Prints packets/s and Mbit/s each way and the process's CPU seconds per Gbit.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/connectip/packet.h"
#include "engine/http2/connect_tunnel_http2.h"
#include "engine/tls/identity.h"
#include "tests/peers/edge/edge.h"

using namespace ostrel;
using namespace ostrel::engine;

namespace {

// User plus system CPU of the whole process, which here includes the edge running in the same
// process.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Bytes packet(size_t size) {
  Bytes p(size, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 17;
  uint8_t addrs[8] = {172, 16, 0, 2, 192, 0, 2, 1};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 5 seconds and 1280-byte packets.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  size_t size = argc > 2 ? size_t(std::atoi(argv[2])) : 1280;
  auto device = *EcPrivateKey::generate();
  auto endpointKey = *EcPrivateKey::generate();
  // The TLS config pins endpointKey's public key, the same key the edge is started with below.
  auto tls = PrepareTlsConfig(*GenerateCert(device, *device.publicKey()), device, "", *endpointKey.publicKey());
  edge::EdgeOptions o;
  o.key = endpointKey;
  auto e = edge::Edge::start(o);
  if (!e) return std::fprintf(stderr, "%s\n", e.error().message().c_str()), 1;
  http2::Http2TunnelOptions options;
  options.environment = Environment{};
  EndpointAddr ep{EndpointAddr::Network::Tcp, *IpAddress::parse("127.0.0.1"), (*e)->port()};
  // Connects over TCP to the edge's loopback port.
  auto t = http2::connectTunnelHTTP2({}, *tls, "https://edge.test", ep, options);
  if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
  auto conn = t->connection;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, received{0};
  // One leading byte of headroom, then the packet; writePacket gets offset 1 and length size.
  Bytes buf(1 + size);
  Bytes p = packet(size);
  std::copy(p.begin(), p.end(), buf.begin() + 1);
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    while (!stop) {
      // The writer stops at the stop flag or at the first failed write.
      if (!conn->writePacket(buf, 1, size)) return;
      sent++;
    }
  });
  // Counts echoes until readPacket fails, which close() below brings about.
  std::thread reader([&] {
    while (conn->readPacket()) received++;
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  writer.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The count is taken before close, so it matches elapsed.
  uint64_t got = received.load();
  double cpu = cpuSeconds() - cpu0;
  // Closing unblocks the reader so that join can return.
  conn->close();
  reader.join();

  // Counts both directions, sent and echoed, so CPU per Gbit covers the traffic both ways.
  double gbitBoth = double(sent.load() + got) * double(size) * 8 / 1e9;
  std::printf("packet %zu B, %.1f s: sent %.0f pkt/s (%.0f Mbit/s), echoed %.0f pkt/s (%.0f Mbit/s), "
              "%.2f CPU s per Gbit (edge included)\n",
              size, elapsed, double(sent) / elapsed, double(sent) * double(size) * 8 / elapsed / 1e6,
              double(got) / elapsed, double(got) * double(size) * 8 / elapsed / 1e6, gbitBoth > 0 ? cpu / gbitBoth : 0);
  return 0;
}
