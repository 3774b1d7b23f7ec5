// The engine's native-TUN run as a program, for the tunnel benchmark.
//   bench_tunnel_client keys DIR HOST    writes DIR/edge-key.pem for the test
//                                        edge and DIR/config.json pinning it
//   bench_tunnel_client run CONFIG PORT [http2|http3]
//                                        runs the tunnel on utun0 until
//                                        SIGINT or SIGTERM; prints "device
//                                        NAME" and "connected" as they happen
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "engine/config/config.h"
#include "engine/config/keys.h"
#include "engine/nativetun/native_tun.h"

using namespace ostrel;
using namespace ostrel::engine;

namespace {

// Prints the message on stderr and returns exit status 1, so each caller can return its result
// straight from main.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Makes two fresh EC keys. The device's key goes base64 into config.json as private_key. The
// edge's private key goes to edge-key.pem, and its public key is pinned in the config. Both
// endpoints name the same host.
int makeKeys(const std::string& dir, const std::string& host) {
  auto device = EcPrivateKey::generate();
  auto edge = EcPrivateKey::generate();
  if (!device || !edge) return fail("key generation failed");
  std::string pub = pemEncode("PUBLIC KEY", *edge->publicKey()->spki());
  std::string escaped;
  // The PEM text holds line breaks, which a JSON string cannot hold raw, so each becomes the two
  // characters backslash and n.
  for (char c : pub) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::string config = "{\"private_key\":\"" + base64Encode(*device->sec1()) + "\",\"endpoint_v4\":\"" + host +
                       "\",\"endpoint_h2_v4\":\"" + host + "\",\"endpoint_pub_key\":\"" + escaped +
                       "\",\"ipv4\":\"172.16.0.2\",\"ipv6\":\"2606:4700:110:8a36:df92:102a:9602:fa18\"}";
  // The edge key is written first. If either write fails, its error message is printed and 1
  // returned; both files get mode 0600.
  if (auto w = writeFileAtomic(joinPath(dir, "edge-key.pem"), pemEncode("EC PRIVATE KEY", *edge->sec1()), 0600); !w)
    return fail(w.error().message());
  if (auto w = writeFileAtomic(joinPath(dir, "config.json"), config, 0600); !w) return fail(w.error().message());
  return 0;
}

int runTunnel(const std::string& config, int port, bool http2) {
  // A config that fails to load ends the run before any signal is blocked or thread started.
  if (auto loaded = LoadConfig(config); !loaded) return fail(loaded.error().message());
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set before the thread starts, so the thread inherits it. SIGINT and SIGTERM then
  // stay pending for sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  NativeTunConfig cfg;
  cfg.InterfaceName = "utun";
  cfg.Port = port;
  cfg.UseHTTP2 = http2;
  cfg.OnDeviceFunc = [](const std::string& name) { std::printf("device %s\n", name.c_str()), std::fflush(stdout); };
  cfg.OnConnectFunc = [] { std::puts("connected"), std::fflush(stdout); };
  std::stop_source stop;
  Result<void> result;
  // Run returns either when stop is requested or on its own. In both cases the thread then raises
  // SIGTERM, so the sigwait below always returns.
  std::thread run([&] {
    result = Run(stop.get_token(), cfg);
    ::kill(::getpid(), SIGTERM);  // a run that failed ends the wait below
  });
  int sig = 0;
  sigwait(&signals, &sig);
  // The join comes before result is read, since the run thread writes it.
  stop.request_stop();
  run.join();
  return result ? 0 : fail(result.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "keys") return makeKeys(args[1], args[2]);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "run") {
    auto port = parseInt(args[2]);
    if (!port) return fail("bad port " + args[2]);
    // HTTP/2 is used unless a fourth argument is exactly "http3"; "http2" or any other word
    // selects HTTP/2.
    return runTunnel(args[1], int(*port), args.size() == 3 || args[3] != "http3");
  }
  return fail("usage: bench_tunnel_client keys DIR HOST | run CONFIG PORT [http2|http3]");
}
