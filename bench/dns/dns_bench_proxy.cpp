// ostrel_dns_bench LISTEN UPSTREAM
// The daemon's embedded DNS proxy as it runs while the tunnel is connected
// (request handler included), on LISTEN with the custom upstream UPSTREAM,
// until SIGINT or SIGTERM. No resolver claim, no routes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "daemon/daemon.h"

using namespace ostrel::daemon;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrel_dns_bench LISTEN UPSTREAM\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string dir = std::filesystem::temp_directory_path() / ("ostrel-dns-bench-" + std::to_string(getpid()));
  auto d = Daemon::New(dir + "/config.yml", dir + "/config.json", dir + "/s", argv[1], false, nullptr);
  {
    std::lock_guard lock(d->tmu);
    d->tunnelOn = d->tunConnected = true;
  }
  auto applied = d->applyDNS("custom", argv[2]);
  if (!applied) {
    std::fprintf(stderr, "%s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", applied->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  d->restoreDNSAfterTunnel();
  std::filesystem::remove_all(dir);
  return 0;
}
