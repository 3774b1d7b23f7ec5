/*
 * Turns route(8) arguments into a Command or into the CommandError route(8) would print. Leading
 * "-n" words are skipped and the verb is read; the remaining words are split into flags and one or
 * two positional words, then the destination is parsed and masked and the gateway is checked
 * against the address family. "get" accepts only "default", and add and change need a gateway.
 */
#include "platform/standins/route.h"

namespace ostrel::standin::route {

namespace {

constexpr const char* kUsage = "usage: route [-dnqtv] command [[modifiers] args]";

// Status 64 is for usage errors; badAddress uses 68 and names the offending word.
CommandError usage() { return {64, kUsage}; }
CommandError badAddress(const std::string& text) { return {68, "route: bad address: " + text}; }

struct Words {
  std::vector<std::string> positional;
  bool inet6 = false, net = false, host = false, viaInterface = false;
};

// Flags may come anywhere after the verb and in any order, and the last of -inet and -inet6 wins.
// Any other word starting with "-" gives nothing, which parseCommand reports as a usage error.
std::optional<Words> splitWords(const std::vector<std::string>& args, size_t from) {
  Words w;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-inet6") w.inet6 = true;
    else if (a == "-inet") w.inet6 = false;
    else if (a == "-net") w.net = true;
    else if (a == "-host") w.host = true;
    else if (a == "-interface") w.viaInterface = true;
    else if (!a.empty() && a[0] == '-') return std::nullopt;
    else w.positional.push_back(a);
  }
  return w;
}

// The destination, masked as the kernel keeps it.
std::variant<Command, CommandError> destination(Command cmd, const Words& w) {
  const std::string& text = w.positional[0];
  size_t slash = text.find('/');
  bool isNet = slash != std::string::npos;
  // -net demands a slash and -host forbids one; with neither flag, the slash alone decides.
  if ((w.net && !isNet) || (w.host && isNet)) return badAddress(text);
  auto addr = IpAddress::parse(isNet ? text.substr(0, slash) : text);
  // The family must match -inet6, so "::1" without -inet6 is a bad address.
  if (!addr || addr->isV6() != w.inet6) return badAddress(text);
  auto pfx = isNet ? IpPrefix::parse(text) : std::optional(IpPrefix(*addr, addr->bitLength()));
  if (!pfx) return badAddress(text);
  cmd.host = !isNet;
  cmd.dst = pfx->masked();
  cmd.shownDst = addr->toString();
  return cmd;
}

bool validGateway(const std::string& gw, bool inet6) {
  std::string addr = gw.substr(0, gw.find('%'));
  auto ip = IpAddress::parse(addr);
  return ip && ip->isV6() == inet6 && (inet6 || addr == gw);
}

}  // namespace

std::variant<Command, CommandError> parseCommand(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i] == "-n") ++i;
  if (i >= args.size()) return usage();
  Command cmd;
  const std::string& verb = args[i];
  if (verb == "add") cmd.verb = Verb::Add;
  else if (verb == "change") cmd.verb = Verb::Change;
  else if (verb == "delete") cmd.verb = Verb::Delete;
  else if (verb == "get") cmd.verb = Verb::Get;
  else return usage();
  auto words = splitWords(args, i + 1);
  if (!words || words->positional.empty() || words->positional.size() > 2) return usage();
  cmd.inet6 = words->inet6;
  if (cmd.verb == Verb::Get) {
    if (words->positional.size() != 1 || words->positional[0] != "default") return usage();
    return cmd;
  }
  auto parsed = destination(cmd, *words);
  if (auto* e = std::get_if<CommandError>(&parsed)) return *e;
  cmd = std::get<Command>(parsed);
  if (words->positional.size() == 2) {
    cmd.gateway = words->positional[1];
    cmd.viaInterface = words->viaInterface;
    // With -interface the second word is an interface name and is not checked here.
    if (!cmd.viaInterface && !validGateway(cmd.gateway, cmd.inet6)) return badAddress(cmd.gateway);
  }
  // Only delete may leave out the gateway.
  if ((cmd.verb == Verb::Add || cmd.verb == Verb::Change) && cmd.gateway.empty()) return usage();
  return cmd;
}

}  // namespace ostrel::standin::route
