#include "daemon/route_control.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "common/text.h"
#include "daemon/config_file.h"
#include "daemon/daemon.h"
#include "daemon/route_tables.h"

namespace ostrel::daemon {

// ------------------------------------------------------------ pure helpers

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  for (std::string_view part : {host, port})
    if (part.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string parseEndpointHost(std::string_view text) {
  std::string_view t = trimView(text);
  if (t.empty()) return "";
  if (auto hp = splitHostPort(t)) return hp->first;
  if (auto ip = IpAddress::parse(t)) return ip->toString();
  return std::string(t);
}

std::string parseGatewayOutput(std::string_view output) {
  constexpr std::string_view kKey = "gateway:";
  for (const auto& line : splitLines(output)) {
    std::string_view t = trimView(line);
    if (t.substr(0, kKey.size()) == kKey) return trim(t.substr(kKey.size()));
  }
  return "";
}

std::vector<IpAddress> systemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto ip = IpAddress::parse(text)) out.push_back(*ip);
  }
  return out;
}

// ------------------------------------------------------------ route(8)

namespace {

std::string routeGateway(const Daemon& d, bool inet6) {
  std::vector<std::string> args{"-n", "get"};
  if (inet6) args.emplace_back("-inet6");
  args.emplace_back("default");
  auto out = cmdOut("route", args, d.seams.routeTimeLimit);
  if (!out) return "";
  return parseGatewayOutput(*out);
}

bool notInTable(const std::string& text) { return text.find("not in table") != std::string::npos; }
bool ignoredRouteAnswer(const std::string& text) {
  return notInTable(text) || text.find("File exists") != std::string::npos;
}

// "-n", verb, the destination, and for an add or a change the interface
// ("-interface" and its name) or else the gateway.
std::vector<std::string> routeArgs(const char* verb, const routeSpec& spec, const std::string& gw,
                                   const std::string& iface) {
  std::vector<std::string> args{"-n", verb};
  for (auto& a : spec.dstArgs()) args.push_back(std::move(a));
  if (!iface.empty()) {
    args.emplace_back("-interface");
    args.push_back(iface);
  } else if (!gw.empty()) {
    args.push_back(gw);
  }
  return args;
}

void logRouteFailure(const Daemon& d, const char* verb, const routeSpec& spec, const std::string& gw,
                     const std::string& iface, const Error& err) {
  d.log->warn("route failed", {{"verb", verb}, {"dst", spec.Raw}, {"gw", gw}, {"iface", iface}, {"err", err}});
}

// The first IPv4 answer (an IPv4-mapped one counts), else the first IPv6 one.
std::string pickAddress(const std::vector<IpAddress>& answers) {
  for (const auto& a : answers)
    if (a.unmap().isV4()) return a.unmap().toString();
  return answers.empty() ? "" : answers.front().toString();
}

// Points a route through gw (or iface) without a moment in which it is
// missing: while a split route is gone, traffic would leave by the physical
// default route. route change swaps the route in place, a leftover with
// another gateway or interface included; a route not there yet is added.
// True when the route ends up in place.
bool replaceRoute(Daemon& d, const routeSpec& spec, const std::string& gw, const std::string& iface) {
  return d.installedRoutes.put(spec, [&] {
    auto changed = cmdRun("route", routeArgs("change", spec, gw, iface), d.seams.routeTimeLimit);
    if (changed) return true;
    if (notInTable(changed.error().message())) return d.applyRoute(false, spec, gw, iface);
    // A change route(8) refuses: replaced the old way, so that it ends right.
    logRouteFailure(d, "change", spec, gw, iface, changed.error());
    d.applyRoute(true, spec, "", "");
    return d.applyRoute(false, spec, gw, iface);
  });
}

void deleteAll(Daemon& d, const std::vector<routeSpec>& table) {
  for (const auto& spec : table) d.applyRoute(true, spec, "", "");
}

}  // namespace

bool Daemon::applyRoute(bool del, const routeSpec& spec, const std::string& gw, const std::string& iface) {
  const char* verb = del ? "delete" : "add";
  auto run = [&] {
    auto ran = cmdRun("route", del ? routeArgs(verb, spec, "", "") : routeArgs(verb, spec, gw, iface),
                      seams.routeTimeLimit);
    if (!ran && !ignoredRouteAnswer(ran.error().message())) {
      logRouteFailure(*this, verb, spec, gw, iface, ran.error());
      return false;
    }
    return true;
  };
  if (!del) return installedRoutes.put(spec, run);
  if (!run()) return false;
  installedRoutes.gone(spec);
  return true;
}

std::string Daemon::gateway() { return routeGateway(*this, false); }
std::string Daemon::gateway6() { return routeGateway(*this, true); }

std::string Daemon::resolveEndpointIP() {
  std::string endpoint;
  {
    std::lock_guard lock(tmu);
    endpoint = tunEndpoint;
  }
  std::string host = parseEndpointHost(endpoint);
  if (host.empty()) host = service::kEndpointHost;
  if (auto ip = IpAddress::parse(host)) return ip->unmap().toString();
  return pickAddress(seams.lookupHost ? seams.lookupHost(host) : systemLookupHost(host));
}

namespace {

// An IPv6 endpoint (a NAT64 address) is pinned through the IPv6 gateway:
// route(8) refuses a gateway of the other family.
bool isIPv6(const std::string& address) {
  auto ip = IpAddress::parse(address);
  return ip && ip->isV6();
}

// The destinations asked for now: the split and private-network tables,
// the endpoint pin, the excludes, the China list when it is on and the
// direct-domain pins.
std::set<std::string> listedRoutesLocked(const Daemon& d, const FileConfig& cfg) {
  std::set<std::string> keys;
  auto keep = [&](std::string_view text) {
    if (auto spec = parseRouteSpec(text)) keys.insert(routeKey(*spec));
  };
  keep(d.pinnedEndpoint);
  for (const auto& entry : cfg.Excludes) keep(entry);
  if (cfg.ChinaDirect)
    for (const auto& entry : chinaBuiltin()) keep(entry);
  for (const auto& address : d.directPins) keep(address);
  for (const auto* table : {&splitV4(), &localV4()})
    for (const auto& spec : *table) keys.insert(routeKey(spec));
  return keys;
}

using Clock = std::chrono::steady_clock;

Clock::time_point sweepDeadline(const Daemon& d) { return Clock::now() + d.seams.sweepTimeLimit; }

// Deletes the installed routes whose key drop holds for, until end; true when
// every one is gone. What is left stays installed (and recorded) for the next
// clean-up. The caller holds rmu.
template <class Pred>
bool deleteInstalledIf(Daemon& d, Pred drop, Clock::time_point end) {
  std::vector<routeSpec> doomed;  // collected first: a delete changes the map
  for (const auto& [key, spec] : d.installedRoutes.routes())
    if (drop(key)) doomed.push_back(spec);
  bool complete = true;
  size_t left = doomed.size();
  for (const auto& spec : doomed) {
    if (Clock::now() >= end) break;
    complete &= d.applyRoute(true, spec, "", "");
    --left;
  }
  if (left > 0) d.log->warn("routes left for a later clean-up", {{"left", left}});
  return complete && left == 0;
}

// Deletes the installed routes that cfg no longer asks for. The caller holds rmu.
bool dropUnwantedLocked(Daemon& d, const FileConfig& cfg) {
  std::set<std::string> wanted = listedRoutesLocked(d, cfg);
  return deleteInstalledIf(d, [&](const std::string& key) { return !wanted.contains(key); }, sweepDeadline(d));
}

}  // namespace

void Daemon::pinEndpointDirect(uint64_t generation) {
  if (generation == 0 || generation != routeGen.load()) return;
  std::string ep = resolveEndpointIP();
  std::string gw = isIPv6(ep) ? gateway6() : gateway();
  if (gw.empty() || ep.empty()) {
    log->warn("endpoint pin skipped", {{"gw", gw}, {"ep", ep}, {"gen", generation}});
    return;
  }
  std::lock_guard lock(rmu);
  auto spec = parseRouteSpec(ep);
  if (generation != routeGen.load() || !spec) return;
  replaceRoute(*this, *spec, gw, "");
  pinnedEndpoint = ep;
  log->info("endpoint pinned", {{"ep", ep}, {"gw", gw}, {"gen", generation}});
}

void Daemon::assertRouting(const std::string& iface, uint64_t generation) {
  if (iface.empty() || generation == 0) return;
  std::string haveIface;
  bool on;
  uint64_t haveGen;
  {
    std::lock_guard lock(tmu);
    haveIface = tunIface;
    on = tunnelOn;
    haveGen = routeGen.load();
  }
  if (!on || iface != haveIface || generation != haveGen) {
    log->info("assertRouting skipped: stale slot", {{"want_iface", iface},
                                                    {"want_gen", generation},
                                                    {"have_iface", haveIface},
                                                    {"have_gen", haveGen},
                                                    {"on", on}});
    return;
  }
  std::string gw = gateway();
  std::string ep = resolveEndpointIP();
  if (gw.empty()) {
    log->warn("assertRouting skipped: no IPv4 gateway");
    return;
  }
  std::string epGw = isIPv6(ep) ? gateway6() : gw;
  if (seams.beforeRouteLock) seams.beforeRouteLock();

  std::lock_guard lock(rmu);
  if (generation != routeGen.load()) return;
  // Whether every route of the batch ended up in place: only such a batch
  // spares the gateway watcher its first re-assert.
  bool complete = true;
  if (auto spec = parseRouteSpec(ep); spec && !epGw.empty()) {
    complete &= replaceRoute(*this, *spec, epGw, "");
    pinnedEndpoint = ep;
  }
  for (const auto& spec : splitV4()) complete &= replaceRoute(*this, spec, "", iface);
  for (const auto& spec : localV4()) complete &= replaceRoute(*this, spec, gw, "");
  FileConfig cfg = readConfig();
  for (const auto& entry : cfg.Excludes) {
    auto spec = parseRouteSpec(entry);
    // A domain: the DNS proxy pins its answers. A default route (an older
    // file's) is the machine's own: never touched.
    if (!spec || isDefaultRoute(*spec)) continue;
    if (spec->isV6()) complete &= applyRoute(true, *spec, "", "");  // IPv6 stays off the tunnel's routes: only deleted
    else complete &= replaceRoute(*this, *spec, gw, "");
  }
  if (cfg.ChinaDirect)
    for (const auto& entry : chinaBuiltin())
      if (auto spec = parseRouteSpec(entry)) complete &= replaceRoute(*this, *spec, gw, "");
  complete &= dropUnwantedLocked(*this, cfg);
  log->info("routing asserted",
            {{"tun", iface}, {"gw", gw}, {"gen", generation}, {"ep", ep}, {"china_direct", cfg.ChinaDirect}});
  statAsserts.fetch_add(1);
  lastBatch = complete ? RouteBatch{generation, iface, gw} : RouteBatch{};
}

bool Daemon::routedThrough(const std::string& iface, uint64_t generation, const std::string& gw) {
  std::lock_guard lock(rmu);
  return lastBatch.generation == generation && lastBatch.iface == iface && lastBatch.gateway == gw;
}

namespace {

// Both clean-ups; the endpoint pin goes only with withPin. The excludes and
// the China switch are read as they are now; whatever else this daemon
// installed goes last, the endpoint pin kept without withPin.
void clearRoutesLocked(Daemon& d, bool withPin) {
  d.lastBatch = {};
  for (const auto* table : {&splitV4(), &splitV6(), &localV4(), &meshV6()}) deleteAll(d, *table);
  std::optional<routeSpec> pin = parseRouteSpec(d.pinnedEndpoint);
  if (withPin) {
    if (pin) d.applyRoute(true, *pin, "", "");
    d.pinnedEndpoint.clear();
  }
  FileConfig cfg = d.readConfig();
  for (const auto& entry : cfg.Excludes)
    if (auto spec = parseRouteSpec(entry); spec && !isDefaultRoute(*spec)) d.applyRoute(true, *spec, "", "");
  if (cfg.ChinaDirect)
    for (const auto& entry : chinaBuiltin())
      if (auto spec = parseRouteSpec(entry)) d.applyRoute(true, *spec, "", "");
  // However many pins DNS answers made, the clean-up ends in time: the pins
  // and whatever else is installed go until the deadline, the rest later.
  auto end = sweepDeadline(d);
  for (const auto& address : d.directPins) {
    if (Clock::now() >= end) break;
    if (auto spec = parseRouteSpec(address)) d.applyRoute(true, *spec, "", "");
  }
  d.directPins.clear();
  deleteInstalledIf(d, [&](const std::string& key) { return withPin || !pin || key != routeKey(*pin); }, end);
}

}  // namespace

void Daemon::clearSplitDefault() {
  std::lock_guard lock(rmu);
  clearRoutesLocked(*this, false);
  log->info("split-default cleared (endpoint pin kept)");
}

void Daemon::clearRouting() {
  std::lock_guard lock(rmu);
  clearRoutesLocked(*this, true);
  log->info("routing cleared");
}

void Daemon::dropUnwantedRoutes() {
  std::lock_guard lock(rmu);
  dropUnwantedLocked(*this, readConfig());
}

void Daemon::removeLeftoverRoutes(std::chrono::milliseconds limit) {
  std::lock_guard lock(rmu);
  auto adopted = installedRoutes.adopt();
  if (!adopted) {
    log->warn("route record unreadable", {{"err", adopted.error()}});
    return;
  }
  if (*adopted == 0) return;
  // A wedged route(8) must not keep the daemon from serving for long.
  auto end = std::chrono::steady_clock::now() + limit;
  RouteRecord::Routes leftovers = installedRoutes.routes();
  for (const auto& [key, spec] : leftovers) {
    if (std::chrono::steady_clock::now() >= end) break;
    applyRoute(true, spec, "", "");
  }
  size_t left = installedRoutes.routes().size();
  log->info("routes of an earlier run removed", {{"removed", *adopted - left}, {"left", left}});
}

}  // namespace ostrel::daemon
