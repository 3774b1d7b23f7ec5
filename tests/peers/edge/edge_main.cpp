// ostrel-edge: the local CONNECT-IP edge as a program.
//   ostrel-edge -listen 127.0.0.1:8443 -key edge-key.pem [-fault NAME] [-tun utun%d] [-h3 nghttp3]
// Without -key it makes a key and prints its public half, ready for
// config.json's "endpoint_pub_key". Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "common/files.h"
#include "common/flags.h"
#include "tests/peers/edge/edge.h"

using namespace ostrel;

int main(int argc, char** argv) {
  std::string listen, keyFile, fault, tun, http3;
  // addInt writes a long long; it is narrowed to int when copied into EdgeOptions.
  long long resetAfter = 1;
  FlagSet flags("ostrel-edge");
  flags.addString("listen", &listen, "127.0.0.1:8443", "address to listen on");
  flags.addString("key", &keyFile, "", "PEM file of the edge's EC private key (SEC 1); a new key when empty");
  flags.addString("fault", &fault, "none",
                  "none, 403, 204, access-denied, other-key, expired-cert, malformed-capsule, reset; over HTTP/3 "
                  "also protocol-violation, protocol-violation-twice, no-h3-datagram, malformed-datagram, "
                  "unknown-context, access-denied-handshake; no-alpn, empty-address-request, framed-answer; over "
                  "nghttp3's HTTP/3 also datagram-capsules, huge-quarter-stream-id");
  flags.addString("tun", &tun, "", "TUN device for the tunnelled packets (echo when empty)");
  flags.addString("h3", &http3, "engine", "HTTP/3 server: engine (the engine's own HTTP/3) or nghttp3");
  flags.addInt("reset-after", &resetAfter, 1, "packets before the reset fault strikes");
  // argv + 1 skips the program name.
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::cerr << flags.usage();
    return 0;
  }
  // Flag errors, unknown faults and unknown HTTP/3 servers exit with 2; failures reading the key
  // or starting the edge exit with 1.
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::cerr << parsed.error << "\n" << flags.usage();
    return 2;
  }

  edge::EdgeOptions options;
  options.listen = listen;
  options.tun = tun;
  options.resetAfter = int(resetAfter);
  auto f = edge::parseFault(fault);
  if (!f) {
    std::cerr << "unknown fault " << fault << "\n";
    return 2;
  }
  options.fault = *f;
  auto side = edge::parseHttp3Side(http3);
  if (!side) {
    std::cerr << "unknown HTTP/3 server " << http3 << "\n";
    return 2;
  }
  options.http3 = *side;
  if (keyFile.empty()) {
    auto key = engine::EcPrivateKey::generate();
    if (!key) return std::cerr << key.error().message() << "\n", 1;
    options.key = *key;
    // The SPKI goes to stdout as a PEM PUBLIC KEY block, flushed so it comes before the listening
    // line.
    std::cout << engine::pemEncode("PUBLIC KEY", *key->publicKey()->spki()) << std::flush;
  } else {
    auto text = readFile(keyFile);
    if (!text) return std::cerr << text.error().message() << "\n", 1;
    auto der = engine::firstPemBlock(*text);
    // A missing PEM block and a bad SEC 1 body both end up as the same "read key:" error.
    auto key = der ? engine::EcPrivateKey::fromSec1(*der) : Result<engine::EcPrivateKey>(der.error());
    if (!key) return std::cerr << "read key: " << key.error().message() << "\n", 1;
    options.key = *key;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking the signals before Edge::start means threads it creates inherit the mask, so SIGINT
  // and SIGTERM stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto e = edge::Edge::start(options);
  if (!e) return std::cerr << e.error().message() << "\n", 1;
  std::cout << "listening on " << (*e)->address() << " (udp " << (*e)->udpPort() << ")"
            << ((*e)->tunName().empty() ? "" : " tun " + (*e)->tunName()) << std::endl;
  int sig = 0;
  // Either signal wakes sigwait; the edge is then stopped before exit.
  sigwait(&signals, &sig);
  (*e)->stop();
  return 0;
}
