// The kernel's table through iproute2, for tests inside a network namespace.
// iproute2's answers are turned into the routing socket's words that macOS
// route(8) prints: "File exists" stays, "No such process" is "not in table",
// and so is a change that finds no route. A change is "ip route change": the
// kernel swaps the route in one step.
#include "common/process.h"
#include "common/text.h"
#include "platform/standins/route.h"

namespace ostrel::standin::route {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// The reason in iproute2's output ("RTNETLINK answers: File exists",
// "Error: Nexthop has invalid gateway."), in route(8)'s words.
std::string reason(const RunResult& r) {
  std::string text = trim(r.out);
  for (std::string_view marker : {"RTNETLINK answers: ", "Error: "}) {
    size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    text = trim(text.substr(at + marker.size()));
    text = text.substr(0, text.find('\n'));
    break;
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "No such process") return "not in table";
  return text.empty() ? r.failureText() : text;
}

Result<void> ip(std::vector<std::string> args) {
  RunResult r = runProcess(kIp, args);
  if (r.success()) return {};
  return Error(reason(r));
}

std::string family(const Command& cmd) { return cmd.inet6 ? "-6" : "-4"; }

// "ip route VERB DST dev IF" or "... via GW [dev ZONE]".
std::vector<std::string> edit(const char* verb, const Command& cmd) {
  std::vector<std::string> args{family(cmd), "route", verb, cmd.dst.toString()};
  if (cmd.viaInterface) {
    args.insert(args.end(), {"dev", cmd.gateway});
  } else {
    // A link-local IPv6 gateway names its interface as a zone: fe80::1%en0.
    size_t zone = cmd.gateway.find('%');
    args.insert(args.end(), {"via", cmd.gateway.substr(0, zone)});
    if (zone != std::string::npos) args.insert(args.end(), {"dev", cmd.gateway.substr(zone + 1)});
  }
  return args;
}

class KernelTable : public Table {
 public:
  Result<void> add(const Command& cmd) override { return ip(edit("add", cmd)); }

  Result<void> change(const Command& cmd) override {
    auto changed = ip(edit("change", cmd));
    if (changed) return changed;
    // IPv4 answers ENOENT, IPv6 "Can not replace route - no match found".
    const std::string& why = changed.error().message();
    if (why == "No such file or directory" || why.find("no match found") != std::string::npos)
      return Error("not in table");
    return changed;
  }

  Result<void> remove(const Command& cmd) override {
    return ip({family(cmd), "route", "del", cmd.dst.toString()});
  }

  std::optional<DefaultRoute> defaultRoute(bool inet6) override {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    RunResult r = runProcess(kIp, {inet6 ? "-6" : "-4", "route", "show", "default"}, o);
    if (!r.success()) return std::nullopt;
    auto lines = splitLines(r.out);
    if (lines.empty()) return std::nullopt;
    DefaultRoute route;
    auto words = fields(lines[0]);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "via") route.gateway = words[i + 1];
      if (words[i] == "dev") route.iface = words[i + 1];
    }
    if (route.gateway.empty() && route.iface.empty()) return std::nullopt;
    auto gw = IpAddress::parse(route.gateway);
    if (gw && gw->isLinkLocalUnicast()) route.gateway += "%" + route.iface;
    return route;
  }
};

}  // namespace

std::unique_ptr<Table> kernelTable() { return std::make_unique<KernelTable>(); }

}  // namespace ostrel::standin::route
