// Packets through CONNECT-IP over HTTP/3 and back, against the local edge on
// loopback (echo mode), with one writer and one reader thread as the pumps
// run them. The edge runs in a child process, so that each end's CPU time is
// its own.
//
//   bench_quic_datagrams [--seconds 3] [--size 1280] [--packet-size 0]
//
// --size is the IP packet (each datagram adds 2 bytes: quarter stream id and
// context id); --packet-size fixes the QUIC packet size (path-MTU discovery
// off), 0 leaves it to discovery.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/connectip/packet.h"
#include "engine/http3/connect_tunnel_http3.h"
#include "engine/tls/identity.h"
#include "tests/peers/edge/edge.h"

using namespace ostrel;
using namespace ostrel::engine;
using namespace std::chrono_literals;

namespace {

// A packetSize of 0 leaves QUIC packet sizing to path-MTU discovery.
struct Options {
  double seconds = 3;
  size_t size = 1280;
  uint16_t packetSize = 0;
};

// Sent raw through the report pipe; after fork both processes share this layout.
struct EdgeReport {
  uint64_t in = 0, out = 0;
  double cpu = 0;
};

// Counts only the calling process, so parent and child each measure themselves.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// IPv4/UDP from the device address to 192.0.2.1 behind one byte of headroom.
Bytes packetWithHeadroom(size_t size) {
  Bytes b(1 + size, 0x5a);
  uint8_t head[20] = {0x45, 0, uint8_t(size >> 8), uint8_t(size), 0, 0, 0x40, 0, 64, 17, 0, 0, 172, 16, 0, 2, 192, 0, 2, 1};
  // The checksum is computed while bytes 10–11 are still zero, then stored big-endian in them.
  uint16_t sum = connectip::internetChecksum(head);
  head[10] = uint8_t(sum >> 8);
  head[11] = uint8_t(sum);
  std::copy(head, head + 20, b.begin() + 1);
  return b;
}

// The child: the edge, measured between the parent's two bytes on the
// control pipe; then it reports and exits.
[[noreturn]] void runEdge(const EcPrivateKey& key, int control, int report) {
  edge::EdgeOptions o;
  o.key = key;
  auto e = edge::Edge::start(o);
  if (!e) _exit(2);
  // The port goes to the parent first; the parent blocks until it arrives.
  uint16_t port = (*e)->udpPort();
  (void)!write(report, &port, sizeof port);
  // The first control byte opens the measurement window and the second closes it.
  char c;
  (void)!read(control, &c, 1);
  auto before = (*e)->stats();
  double cpu0 = cpuSeconds();
  (void)!read(control, &c, 1);
  auto after = (*e)->stats();
  EdgeReport r{after.packetsIn - before.packetsIn, after.packetsOut - before.packetsOut, cpuSeconds() - cpu0};
  (void)!write(report, &r, sizeof r);
  // _exit ends the forked child without running the parent's copied cleanup.
  _exit(0);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    // Each flag consumes the next argument; a missing value reads as "", which atof and atoi turn
    // into 0.
    if (a == "--seconds") o.seconds = std::atof(v), ++i;
    else if (a == "--size") o.size = static_cast<size_t>(std::atoi(v)), ++i;
    else if (a == "--packet-size") o.packetSize = static_cast<uint16_t>(std::atoi(v)), ++i;
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--size N] [--packet-size N]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto endpointKey = *EcPrivateKey::generate();
  int control[2], report[2];
  // Pipes are made before fork so that both processes hold both ends.
  if (pipe(control) != 0 || pipe(report) != 0) return 1;
  pid_t child = fork();
  // runEdge never returns, so only the parent goes past this line.
  if (child == 0) runEdge(endpointKey, control[0], report[1]);
  uint16_t port = 0;
  if (read(report[0], &port, sizeof port) != sizeof port) return 1;

  auto device = *EcPrivateKey::generate();
  auto tls = *PrepareTlsConfig(*GenerateCert(device, *device.publicKey()), device, "", *endpointKey.publicKey());
  EndpointAddr ep{EndpointAddr::Network::Udp, *IpAddress::parse("127.0.0.1"), port};
  auto t = connectTunnelHTTP3({}, tls, DefaultQuicConfig(15s, o.packetSize), "https://edge.test", {}, ep);
  if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
  // Waits up to 300 × 10 ms = 3 s for the datagram payload to fit the packet plus one byte; for
  // example, 1280 needs 1281.
  for (int i = 0; i < 300 && t->transport->maxDatagramPayload() < o.size + 1; ++i) std::this_thread::sleep_for(10ms);
  if (t->transport->maxDatagramPayload() < o.size + 1)
    return std::fprintf(stderr, "a %zu-byte packet does not fit a datagram\n", o.size), 1;

  auto& conn = *t->connection;
  std::atomic<uint64_t> returned{0};
  std::thread reader([&] {
    while (conn.readPacket()) returned.fetch_add(1, std::memory_order_relaxed);
  });
  Bytes buffer = packetWithHeadroom(o.size);
  (void)!write(control[1], "g", 1);
  double cpu0 = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.seconds));
  uint64_t sent = 0, icmp = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Writes in batches of 64 between clock checks; a failed write ends only the current batch.
    for (int i = 0; i < 64; ++i) {
      auto r = conn.writePacket(buffer, 1, o.size);
      if (!r) break;
      // A non-empty result counts as an ICMP answer rather than a sent packet.
      r->empty() ? ++sent : ++icmp;
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The 100 ms pause lets in-flight echoes arrive before client CPU and edge counts stop.
  std::this_thread::sleep_for(100ms);
  double clientCpu = cpuSeconds() - cpu0;
  (void)!write(control[1], "s", 1);
  EdgeReport er;
  if (read(report[0], &er, sizeof er) != sizeof er) return 1;
  waitpid(child, nullptr, 0);
  // Closing the connection ends the reader loop; the transport is closed after the join.
  conn.close();
  reader.join();
  t->transport->close(kH3NoError, "");

  double bits = static_cast<double>(o.size) * 8;
  // Gives packets/s and Gbit/s; for example, 100000 packets of 1280 bytes in 1 s is 1.024 Gbit/s.
  auto rate = [&](uint64_t n) { return std::make_pair(n / elapsed, n * bits / elapsed / 1e9); };
  std::printf("%zu-byte packets, echoed by the edge, QUIC packets %s\n", o.size,
              o.packetSize ? std::to_string(o.packetSize).c_str() : "by path-MTU discovery");
  auto [sp, sg] = rate(sent);
  auto [ip, ig] = rate(er.in);
  auto [rp, rg] = rate(returned.load());
  std::printf("sent      %9.0f packets/s %6.2f Gbit/s%s\n", sp, sg, icmp ? " (some answered with ICMP)" : "");
  // The share of sent packets that reached the edge, with the divisor guarded against zero sends.
  std::printf("at edge   %9.0f packets/s %6.2f Gbit/s (%.1f%% of sent)\n", ip, ig, 100.0 * er.in / (sent ? sent : 1));
  std::printf("returned  %9.0f packets/s %6.2f Gbit/s\n", rp, rg);
  // Packets moved means arrivals at the edge plus returns to the client; both sides' CPU is
  // divided by it.
  uint64_t moved = er.in + returned.load();
  std::printf("cpu       client %.2f s, edge %.2f s over %.2f s: %.2f and %.2f us per packet moved\n", clientCpu,
              er.cpu, elapsed, clientCpu * 1e6 / (moved ? moved : 1), er.cpu * 1e6 / (moved ? moved : 1));
  return 0;
}
