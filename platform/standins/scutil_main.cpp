// Stand-in for macOS scutil: "scutil --dns" prints the resolver report. The
// report is the state file "scutil.dns" when it is not empty, otherwise a listing
// of a Mac on Wi-Fi with its router as the resolver.
#include <cstdio>

#include "platform/standins/standin.h"

using namespace ostrel::standin;

namespace {

constexpr const char* kDefaultReport = R"(DNS configuration

resolver #1
  nameserver[0] : 192.168.1.1
  if_index : 15 (en0)
  flags    : Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : local
  options  : mdns
  timeout  : 5
  flags    : Request A records
  reach    : 0x00000000 (Not Reachable)
  order    : 300000

resolver #3
  domain   : 254.169.in-addr.arpa
  options  : mdns
  timeout  : 5
  flags    : Request A records
  reach    : 0x00000000 (Not Reachable)
  order    : 300200

resolver #4
  domain   : 8.e.f.ip6.arpa
  options  : mdns
  timeout  : 5
  flags    : Request A records
  reach    : 0x00000000 (Not Reachable)
  order    : 300400

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.168.1.1
  if_index : 15 (en0)
  flags    : Scoped, Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)
)";

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = begin("scutil", argc, argv);
  if (inv.args.size() == 1 && inv.args[0] == "--dns") {
    StateLock lock(inv);
    std::string report = readState(inv, "scutil.dns");
    std::fputs(report.empty() ? kDefaultReport : report.c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: scutil --dns\n");
  return 1;
}
