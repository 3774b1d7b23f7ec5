// Runs our two local proxies for the benchmark: the direct SOCKS gateway on
// one port and the HTTP relay on another, relaying to a given SOCKS server.
//   ostrel_proxy_bench SOCKS_PORT HTTP_PORT UPSTREAM_SOCKS_PORT
// Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/proxy/http_relay.h"
#include "app/proxy/socks_gateway.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKS_PORT HTTP_PORT UPSTREAM_SOCKS_PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the io threads start

  ostrel::app::LocalSocksGateway gateway;
  ostrel::app::HttpSocksRelay relay;
  if (auto r = gateway.start(std::atoi(argv[1])); !r) {
    std::fprintf(stderr, "gateway: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = relay.start(std::atoi(argv[2]), "127.0.0.1", std::atoi(argv[3]), ostrel::app::ProxyPAC::Variant::full, {});
      !r) {
    std::fprintf(stderr, "relay: %s\n", r.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "serving: SOCKS :%u, HTTP :%u -> SOCKS :%s\n", gateway.listenPort(), relay.listenPort(), argv[3]);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
