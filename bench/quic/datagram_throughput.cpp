// Datagram throughput of one HTTP/3 tunnel connection to the test edge on
// loopback, and the CPU time both ends spend on it. The edge runs in a child
// process, so that each end's CPU time is its own.
//
//   bench_quic_datagrams [--seconds 3] [--size 1280] [--echo] [--packet-size 0]
//
// --size is the IP packet carried by each datagram (plus 2 bytes of quarter
// stream id and context id); --echo has the edge send every datagram back
// and counts what returns; --packet-size fixes the QUIC packet size (path-MTU
// discovery off), 0 leaves it to discovery.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/http3/http3_client.h"
#include "tests/peers/h3peer/h3_edge.h"
#include "tests/peers/h3peer/test_identity.h"

using namespace ostrel;
using namespace ostrel::engine;
using namespace std::chrono_literals;

namespace {

struct Options {
  double seconds = 3;
  size_t size = 1280;
  bool echo = false;
  uint16_t packetSize = 0;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct EdgeReport {
  uint64_t datagrams = 0;
  double cpu = 0;
};

// The child: an edge that answers on a port it reports, measures between the
// parent's two bytes on the control pipe, then reports and exits.
[[noreturn]] void runEdge(const Options& o, testing::TestIdentity server, int control, int report) {
  testing::H3EdgeOptions eo;
  eo.credentials = server.credentials;
  eo.echo = o.echo;
  if (o.packetSize) eo.quic = DefaultQuicConfig(0s, o.packetSize);
  auto edge = testing::H3Edge::start(eo);
  if (!edge) _exit(2);
  uint16_t port = (*edge)->address().port;
  (void)!write(report, &port, sizeof port);
  char c;
  (void)!read(control, &c, 1);  // go
  uint64_t before = (*edge)->stats().datagramsIn;
  double cpu0 = cpuSeconds();
  (void)!read(control, &c, 1);  // stop
  EdgeReport r{(*edge)->stats().datagramsIn - before, cpuSeconds() - cpu0};
  (void)!write(report, &r, sizeof r);
  _exit(0);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--seconds") o.seconds = std::atof(next().c_str());
    else if (a == "--size") o.size = static_cast<size_t>(std::atoi(next().c_str()));
    else if (a == "--echo") o.echo = true;
    else if (a == "--packet-size") o.packetSize = static_cast<uint16_t>(std::atoi(next().c_str()));
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--size N] [--echo] [--packet-size N]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  testing::TestIdentity server = testing::makeIdentity(), client = testing::makeIdentity();
  int control[2], report[2];
  if (pipe(control) != 0 || pipe(report) != 0) return 1;
  pid_t child = fork();
  if (child == 0) runEdge(o, server, control[0], report[1]);
  uint16_t port = 0;
  if (read(report[0], &port, sizeof port) != sizeof port) return 1;

  QuicTlsConfig tls;
  tls.credentials = client.credentials;
  tls.verifyPeer = testing::pinnedKey(server.spki);
  Http3Settings mine;
  mine.entries = {{kH3SettingH3Datagram, 1}, {kH3SettingTunnelExtra, 1}, {kH3SettingQpackMaxTableCapacity, 0}};
  SocketAddress edge{IpAddress::parse("127.0.0.1").value(), port};
  auto t = Http3ClientTransport::dial(edge, DefaultQuicConfig(0s, o.packetSize), tls, mine, {});
  if (!t) {
    std::fprintf(stderr, "dial: %s\n", t.error().message().c_str());
    return 1;
  }
  auto& transport = **t;
  transport.sendRequest({{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {":scheme", "https"},
                         {":authority", "edge.test"}, {":path", "/"}, {"capsule-protocol", "?1"}});
  if (auto r = transport.waitResponse({}, std::chrono::steady_clock::now() + 3s); !r) {
    std::fprintf(stderr, "request: %s\n", r.error().message().c_str());
    return 1;
  }
  std::string datagram(o.size + 1, 'p');
  datagram[0] = 0;  // context id
  for (int i = 0; i < 300 && transport.maxDatagramPayload() < datagram.size(); ++i) std::this_thread::sleep_for(10ms);
  if (transport.maxDatagramPayload() < datagram.size()) {
    std::fprintf(stderr, "a %zu-byte packet does not fit a datagram (limit %zu)\n", o.size,
                 transport.maxDatagramPayload());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> returned{0};
  std::thread receiver([&] {
    while (transport.received().next()) returned.fetch_add(1, std::memory_order_relaxed);
  });
  auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  (void)!write(control[1], "g", 1);
  double cpu0 = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  auto until = start + std::chrono::duration<double>(o.seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i, ++sent)
      if (!transport.sendDatagram(payload)) break;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(100ms);  // let the last packets land
  double clientCpu = cpuSeconds() - cpu0;
  (void)!write(control[1], "s", 1);
  EdgeReport er;
  if (read(report[0], &er, sizeof er) != sizeof er) return 1;
  waitpid(child, nullptr, 0);
  transport.close(kH3NoError, "");
  receiver.join();

  double bits = static_cast<double>(o.size) * 8;
  std::printf("packet %zu bytes, %s, QUIC packets %s\n", o.size, o.echo ? "echoed" : "one way",
              o.packetSize ? std::to_string(o.packetSize).c_str() : "by path-MTU discovery");
  std::printf("sent      %10.0f packets/s  %6.2f Gbit/s\n", sent / elapsed, sent * bits / elapsed / 1e9);
  std::printf("delivered %10.0f packets/s  %6.2f Gbit/s  (%.1f%% of sent)\n", er.datagrams / elapsed,
              er.datagrams * bits / elapsed / 1e9, 100.0 * er.datagrams / (sent ? sent : 1));
  if (o.echo)
    std::printf("returned  %10.0f packets/s  %6.2f Gbit/s  (%zu dropped by a full receive queue)\n", returned / elapsed,
                returned * bits / elapsed / 1e9, transport.received().dropped());
  std::printf("cpu       client %.2f s, edge %.2f s over %.2f s (%.2f us and %.2f us per delivered packet)\n",
              clientCpu, er.cpu, elapsed, clientCpu * 1e6 / (er.datagrams ? er.datagrams : 1),
              er.cpu * 1e6 / (er.datagrams ? er.datagrams : 1));
  return 0;
}
