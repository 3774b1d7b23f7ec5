#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "platform/standins/route.h"

using namespace ostrel;
using namespace ostrel::standin;
using namespace ostrel::standin::route;

namespace {

// Only the exact value "kernel" of OSTREL_ROUTE_MODE selects the kernel table; an unset, empty or
// other value keeps the simulated one.
std::unique_ptr<Table> openTable(const Invocation& inv) {
  const char* mode = std::getenv("OSTREL_ROUTE_MODE");
  if (mode && std::string(mode) == "kernel") return kernelTable();
  return simTable(inv);
}

// The hang switch (route.h), before the state lock: a hung call holds up
// no other.
void applyHangSwitch(const Invocation& inv) {
  std::string path = joinPath(inv.simDir, "route.hang");
  auto spec = readSimFile(inv, "route.hang");
  if (!spec) return;
  // With no newline, find gives npos and the whole text is the match; a missing route.hang
  // returned above, so no call waits.
  std::string match = spec->substr(0, spec->find('\n'));
  if (!match.empty() && join(inv.args, " ").find(match) == std::string::npos) return;
  while (::access(path.c_str(), F_OK) == 0) ::usleep(20000);
}

// "add net 10.0.0.0: gateway 192.168.1.1", as route(8) echoes an edit.
std::string echo(const Command& cmd) {
  // Any verb other than Add and Change is spelled "delete"; Get never reaches here because main
  // sends it to get.
  std::string line = cmd.verb == Verb::Add ? "add" : cmd.verb == Verb::Change ? "change" : "delete";
  line += cmd.host ? " host " : " net ";
  line += cmd.shownDst;
  if (!cmd.gateway.empty()) line += ": gateway " + cmd.gateway;
  return line;
}

int edit(Table& table, const Command& cmd) {
  auto done = cmd.verb == Verb::Add      ? table.add(cmd)
              : cmd.verb == Verb::Change ? table.change(cmd)
                                         : table.remove(cmd);
  if (done) {
    std::printf("%s\n", echo(cmd).c_str());
    return 0;
  }
  std::fprintf(stderr, "route: writing to routing socket: %s\n", done.error().message().c_str());
  std::printf("%s: %s\n", echo(cmd).c_str(), done.error().message().c_str());
  return 1;
}

int get(Table& table, const Command& cmd) {
  // Only the default route of the family is looked up, whatever destination the command names.
  auto route = table.defaultRoute(cmd.inet6);
  if (!route) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  std::printf("   route to: %s\n", cmd.inet6 ? "::" : "default");
  std::printf("destination: %s\n", cmd.inet6 ? "::" : "default");
  std::printf("       mask: default\n");
  if (!route->gateway.empty()) std::printf("    gateway: %s\n", route->gateway.c_str());
  std::printf("  interface: %s\n", route->iface.c_str());
  std::printf("      flags: <UP,%sDONE,STATIC,PRCLONING>\n", route->gateway.empty() ? "" : "GATEWAY,");
  std::printf(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
  std::printf("       0         0         0         0         0         0      1500         0 \n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = begin("route", argc, argv);
  applyHangSwitch(inv);
  auto parsed = parseCommand(inv.args);
  // A parse error exits with its own status before the state lock is taken.
  if (auto* e = std::get_if<CommandError>(&parsed)) {
    std::fprintf(stderr, "%s\n", e->message.c_str());
    return e->status;
  }
  const Command& cmd = std::get<Command>(parsed);
  // The lock lives until main returns, so the table is read and rewritten under it as a whole.
  StateLock lock(inv);
  auto table = openTable(inv);
  return cmd.verb == Verb::Get ? get(*table, cmd) : edit(*table, cmd);
}
