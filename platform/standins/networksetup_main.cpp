/*
 * Dispatches a networksetup run: "-listallnetworkservices" is answered here, and any other
 * arguments go to the DNS handler and then the proxy handler, where the first handler that returns
 * a status of zero or more decides the exit status.
 */
#include <cstdio>

#include "common/text.h"
#include "platform/standins/networksetup.h"

using namespace ostrel;
using namespace ostrel::standin;

namespace {

// State "networksetup.services": one service per line, "*" in front of a
// disabled one, in the system's order.
int listAllNetworkServices(const Invocation& inv) {
  // A missing or empty services file reads as a single service, "Wi-Fi", which is the same
  // fallback the form handlers use when they check a service name.
  std::string services = readState(inv, "networksetup.services");
  if (services.empty()) services = "Wi-Fi\n";
  std::printf("An asterisk (*) denotes that a network service is disabled.\n");
  for (const auto& line : splitLines(services))
    if (!line.empty()) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = begin("networksetup", argc, argv);
  // The lock object lives until main returns, so it spans every read and write that a handler
  // makes.
  StateLock lock(inv);
  if (inv.args.size() == 1 && inv.args[0] == "-listallnetworkservices") return listAllNetworkServices(inv);
  for (auto form : {networksetup::dnsForm, networksetup::proxyForm}) {
    int rc = form(inv);
    if (rc >= 0) return rc;
  }
  std::fprintf(stderr, "** Error: unknown networksetup command\n");
  return 1;
}
