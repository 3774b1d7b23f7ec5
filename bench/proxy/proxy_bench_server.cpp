// Runs one of our two local proxies for the benchmark, in a process of its
// own so that its CPU time and memory are its own:
//   ostrel_proxy_bench socks PORT                   the direct SOCKS gateway
//   ostrel_proxy_bench http PORT UPSTREAM_SOCKS_PORT the HTTP relay to a SOCKS server
// Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/proxy/http_relay.h"
#include "app/proxy/socks_gateway.h"

int main(int argc, char** argv) {
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (!((kind == "socks" && argc == 3) || (kind == "http" && argc == 4))) {
    std::fprintf(stderr, "usage: %s socks PORT | http PORT UPSTREAM_SOCKS_PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the io threads start

  std::unique_ptr<ostrel::app::LocalSocksGateway> gateway;
  std::unique_ptr<ostrel::app::HttpSocksRelay> relay;
  if (kind == "socks") {
    gateway = std::make_unique<ostrel::app::LocalSocksGateway>();
    if (auto r = gateway->start(std::atoi(argv[2])); !r) {
      std::fprintf(stderr, "gateway: %s\n", r.error().message().c_str());
      return 1;
    }
  } else {
    relay = std::make_unique<ostrel::app::HttpSocksRelay>();
    if (auto r = relay->start(std::atoi(argv[2]), "127.0.0.1", std::atoi(argv[3]), ostrel::app::ProxyPAC::Variant::full, {});
        !r) {
      std::fprintf(stderr, "relay: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "serving %s on :%s\n", argv[1], argv[2]);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
