#include "daemon/dns_control.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/files.h"
#include "common/service.h"
#include "common/text.h"
#include "daemon/config_file.h"
#include "daemon/daemon.h"

namespace ostrel::daemon {

namespace {

constexpr const char* kClaimMarker = "dns-claimed";
// Far more than the names of every network service a machine has.
constexpr size_t kClaimMarkerMax = 16 * 1024;
// The system resolver always points here, whatever the listen address.
constexpr const char* kClaimAddress = "127.0.0.1";

bool systemResolverMode(const std::string& mode) { return mode == "off" || mode == "default"; }

bool lettersAndDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string pathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> upstreamFor(const std::string& mode, const std::string& value, const std::string& profile,
                                const std::string& device) {
  if (systemResolverMode(mode)) return std::string();
  if (mode.empty() || mode == "cloudflare") return std::string(service::kCloudflareDoH);
  if (mode == "adguard") return std::string(service::kAdGuardDoH);
  if (mode == "nextdns") {
    if (profile.empty()) return Error("nextdns profile not set — open Ostrel → TUN → NextDNS and enter your profile id");
    // The id goes into the URL as it is: nothing but letters and digits.
    if (!lettersAndDigits(profile)) return Error("nextdns profile id must be letters and digits only");
    return std::string(service::kNextDNSBase) + profile + "/" + pathEscape(device.empty() ? "Ostrel" : device);
  }
  if (mode == "custom") {
    if (value.empty()) return Error("custom mode needs an upstream (ip | https://… | tls://…)");
    // curl and the TLS library read it as a C string: a NUL would cut it there.
    if (value.find('\0') != std::string::npos) return Error("custom upstream holds a NUL byte");
    return value;
  }
  return Error("unknown dns mode " + goQuote(mode) + " (want off|cloudflare|adguard|nextdns|custom|default)");
}

// ------------------------------------------------------------ the proxy

Result<std::shared_ptr<dns::DnsProxy>> newProxy(Daemon& d, const std::string& upstream) {
  auto hp = dns::splitHostPort(d.listen);
  if (!hp) return hp.error();
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) return Error("bad listen ip " + goQuote(hp->first));
  auto port = dns::parsePort(hp->second);
  if (!port) return port.error();

  dns::ProxyConfig cfg;
  cfg.listenAddress = ip;
  cfg.listenPort = *port;
  cfg.upstream = upstream;
  cfg.handler = [&d](dns::DnsProxy& px, dns::DnsContext& ctx) { return serveDNS(d, px, ctx); };
  return dns::DnsProxy::create(std::move(cfg));
}

namespace {
std::function<void()> pinWait(Daemon& d, PinQueue::Ticket ticket) {
  return [&d, ticket = std::move(ticket)] { d.awaitDirectPins(ticket); };
}
}  // namespace

asio::awaitable<Result<void>> serveDNS(Daemon& d, dns::DnsProxy& px, dns::DnsContext& ctx) {
  d.statDNSQueries.fetch_add(1);
  auto resolved = co_await px.resolve(ctx);
  if (!resolved) co_return resolved;
  if (ctx.query.questionCount() == 0 || !ctx.response) co_return Result<void>{};

  auto doms = d.directDoms.load();
  bool direct = !doms->empty() && matchesSuffix(ctx.query.questionName(), *doms);
  if (!direct) {
    // IPv6 does not go through the tunnel: without AAAA answers clients use
    // IPv4, which does.
    bool connected;
    {
      std::lock_guard lock(d.tmu);
      connected = d.tunConnected;
    }
    if (connected) ctx.response->removeAnswers(dns::kTypeAAAA);
    co_return Result<void>{};
  }
  std::vector<std::string> pins;
  for (const IpAddress& a : ctx.response->answerAddresses())
    if (a.isGlobalUnicast()) pins.push_back(a.toString());
  // The answer leaves only when this returns: the host routes exist before
  // the client can use the addresses.
  if (!pins.empty()) {
    // Queued here, not on the few offload threads that wait: answers that
    // come together are pinned in one batch.
    PinQueue::Ticket ticket = d.queueDirectPins(std::move(pins));
    // Built outside the co_await: g++ 12 mishandles capturing temporaries there.
    std::function<void()> wait = pinWait(d, std::move(ticket));
    co_await px.offload(std::move(wait));
  }
  co_return Result<void>{};
}

void Daemon::stopDnsProxyLocked(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!px) return;
  px->shutdown(deadline);
  px.reset();
}

// ------------------------------------------------------------ DNS modes

Result<std::string> Daemon::applyDNS(const std::string& requestedMode, const std::string& requestedValue,
                                     DnsSave save) {
  if (shuttingDown) return Error("shutting down");
  FileConfig cfg = readConfig();
  std::string value = requestedValue.empty() ? cfg.DNS.Custom : requestedValue;
  std::string mode = requestedMode.empty() ? "cloudflare" : requestedMode;
  auto upstream = upstreamFor(mode, value, cfg.DNS.Profile, cfg.DNS.Device);
  if (!upstream) return upstream.error();

  // A restore between this read and mu means the tunnel went down meanwhile.
  uint64_t epoch = dnsEpoch.load();
  bool connected;
  {
    std::lock_guard lock(tmu);
    connected = tunConnected;
  }
  std::lock_guard lock(mu);
  if (dnsEpoch.load() != epoch) connected = false;
  // Saved before anything changes: a mode that cannot be saved is not applied.
  auto saved = rewriteConfig([&](FileConfig& now) {
    now.DNS.Mode = mode;
    if (mode == "custom") now.DNS.Custom = value;
    return Result<bool>(true);
  });
  if (!saved && save == DnsSave::Required) return saved.error();
  std::vector<std::string> excludes = saved ? saved->Excludes : cfg.Excludes;
  stopDnsProxyLocked(std::nullopt);
  dnsMode = mode;
  dnsUpstream = *upstream;
  dnsErr.clear();

  if (systemResolverMode(mode) || upstream->empty()) {
    if (manageDNS) freeResolverLocked(*this);
    return "dns " + mode + " (system resolver)";
  }
  loadDirectDomsFrom(*this, excludes);
  if (!connected) {
    if (manageDNS) freeResolverLocked(*this);
    return "dns " + mode + " saved (applies after MASQUE connect)";
  }
  auto proxy = newProxy(*this, *upstream);
  if (!proxy) {
    dnsErr = proxy.error().message();
    if (manageDNS) freeResolverLocked(*this);
    return proxy.error();
  }
  if (auto started = (*proxy)->start(); !started) {
    dnsErr = started.error().message();
    (*proxy)->shutdown();
    if (manageDNS) freeResolverLocked(*this);
    return started.error().wrap("start dnsproxy: ");
  }
  px = std::move(*proxy);
  if (manageDNS) claimResolverLocked(*this);
  return "dns " + mode + " → " + *upstream;
}

void Daemon::applyDNSForTunnel() {
  FileConfig cfg = readConfig();
  std::string mode = trim(cfg.DNS.Mode);
  if (mode.empty()) mode = "cloudflare";
  auto applied = applyDNS(mode, cfg.DNS.Custom, DnsSave::BestEffort);
  // A custom upstream may carry a token: never in the log.
  if (!applied)
    log->warn("tunnel DNS apply failed", {{"mode", mode}, {"err", dns::redactSecrets(applied.error().message())}});
  else
    log->info("tunnel DNS", {{"msg", dns::redactSecrets(*applied)}});
}

void Daemon::restoreDNSAfterTunnel() {
  std::lock_guard lock(mu);
  dnsEpoch.fetch_add(1);
  stopDnsProxyLocked(std::nullopt);
  dnsUpstream.clear();
  dnsErr.clear();
  if (manageDNS) freeResolverLocked(*this);
  log->info("DNS restored to system after tunnel stop", {{"preference", dnsMode}});
}

// ------------------------------------------------------------ direct domains

void loadDirectDomsFrom(Daemon& d, const std::vector<std::string>& excludes) {
  std::vector<std::string> doms;
  for (const auto& e : excludes) {
    if (isIPorCIDR(e)) continue;
    std::string s = toLower(trim(e));
    if (s.size() >= 2 && s.starts_with("*.")) s.erase(0, 2);
    size_t first = s.find_first_not_of('.');
    if (first == std::string::npos) continue;
    s = s.substr(first, s.find_last_not_of('.') - first + 1);
    doms.push_back(std::move(s));
  }
  d.directDoms.store(std::make_shared<const std::vector<std::string>>(std::move(doms)));
}

void Daemon::refreshDirectDoms() { loadDirectDomsFrom(*this, readConfig().Excludes); }

bool matchesSuffix(std::string_view name, const std::vector<std::string>& domains) {
  std::string n = dns::normalizeName(name);
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& dom) { return dns::nameUnder(n, dom); });
}

namespace {

// One host route via the gateway of its family; the oldest pins make room.
// The caller holds rmu.
void pinLocked(Daemon& d, const routeSpec& spec, const std::string& address, const std::string& via) {
  while (!d.directPins.contains(address) && !d.directPins.empty() && d.directPins.size() >= d.seams.directPinCap) {
    std::string oldest = d.directPins.oldest();
    if (auto old = parseRouteSpec(oldest)) d.applyRoute(true, *old, "", "");
    d.directPins.erase(oldest);
  }
  d.applyRoute(true, spec, "", "");
  d.applyRoute(false, spec, via, "");
  d.statDNSPins.fetch_add(1);
  d.directPins.touch(address);
}

// The requests of one batch, in order, with one lookup of each gateway; each
// answer goes as soon as its own addresses are pinned. Requests of an older
// tunnel pin nothing.
void pinBatch(Daemon& d, const PinQueue::Batch& batch) {
  uint64_t gen = d.routeGen.load();
  {
    std::lock_guard lock(d.tmu);
    if (!d.tunnelOn) return;
  }
  if (std::none_of(batch.begin(), batch.end(), [&](const auto& r) { return r->generation == gen; })) return;
  std::string gw = d.gateway();
  std::string gw6 = d.gateway6();
  std::lock_guard lock(d.rmu);
  std::set<std::string> pinned;  // an address two answers share is pinned once
  for (const auto& request : batch) {
    if (request->generation == gen) {
      for (const auto& address : request->addresses) {
        // A stop waits for rmu to clear the routes: it must not wait for the batch.
        if (d.routeGen.load() != gen) return;
        auto spec = parseRouteSpec(address);
        if (!spec) continue;
        const std::string& via = spec->isV6() ? gw6 : gw;
        if (via.empty() || !pinned.insert(address).second) continue;
        pinLocked(d, *spec, address, via);
      }
    }
    d.pinQueue.finish(request);
  }
}

}  // namespace

PinQueue::Ticket Daemon::queueDirectPins(std::vector<std::string> addresses) {
  // An answer never pushes out its own pins.
  if (addresses.size() > seams.directPinCap) addresses.resize(seams.directPinCap);
  return pinQueue.submit(std::move(addresses), routeGen.load());
}

void Daemon::awaitDirectPins(const PinQueue::Ticket& ticket) {
  pinQueue.wait(ticket, [this](const PinQueue::Batch& batch) { pinBatch(*this, batch); });
}

void Daemon::pinDirect(const std::vector<std::string>& addresses) { awaitDirectPins(queueDirectPins(addresses)); }

// ------------------------------------------------------------ resolver claim

std::string primaryNetworkService() {
  auto out = cmdOut("networksetup", {"-listallnetworkservices"});
  if (!out) return "";
  std::vector<std::string> services;
  for (std::string line : split(*out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with("An asterisk") || line.starts_with("*")) continue;
    services.push_back(std::move(line));
  }
  for (const char* preferred : {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN", "Thunderbolt Bridge"})
    if (std::find(services.begin(), services.end(), preferred) != services.end()) return preferred;
  return services.empty() ? "" : services.front();
}

namespace {

// The services a marker names, one a line; none when it is missing, is no
// regular file or is longer than any list of service names.
std::vector<std::string> markedServices(const Daemon& d) {
  std::vector<std::string> services;
  auto dir = openSideFolder(d);
  if (!dir) return services;
  auto text = readRegularFile(*dir, kClaimMarker, kClaimMarkerMax);
  if (!text) return services;
  for (const auto& line : splitLines(*text)) {
    std::string service = trim(line);
    if (!service.empty() && std::find(services.begin(), services.end(), service) == services.end())
      services.push_back(std::move(service));
  }
  return services;
}

void giveBack(Daemon& d, const std::vector<std::string>& services) {
  for (const auto& service : services) (void)cmdRun("networksetup", {"-setdnsservers", service, "Empty"});
  d.dnsClaimed.clear();
  if (auto dir = openSideFolder(d)) (void)::unlinkat(dir->fd.get(), kClaimMarker, 0);
}

// Whether the service's resolver still points where a claim sets it; when
// that cannot be read, it is taken to.
bool stillClaimed(const std::string& service) {
  auto servers = cmdOut("networksetup", {"-getdnsservers", service});
  if (!servers) return true;
  auto lines = splitLines(*servers);
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return trim(l) == kClaimAddress; });
}

}  // namespace

void claimResolverLocked(Daemon& d) {
  std::string service = primaryNetworkService();
  if (service.empty()) return;
  // Services claimed before a crash are given back together with this one.
  if (d.dnsClaimed.empty()) d.dnsClaimed = markedServices(d);
  (void)cmdRun("networksetup", {"-setdnsservers", service, kClaimAddress});
  if (std::find(d.dnsClaimed.begin(), d.dnsClaimed.end(), service) == d.dnsClaimed.end())
    d.dnsClaimed.push_back(service);
  // Outlives a crash, so that the next release gives the services back.
  std::string marker;
  for (const auto& s : d.dnsClaimed) marker += s + "\n";
  if (auto dir = openSideFolder(d)) (void)writeFileAtomic(*dir, kClaimMarker, marker, 0644);
}

void freeResolverLocked(Daemon& d) {
  std::vector<std::string> services = d.dnsClaimed.empty() ? markedServices(d) : d.dnsClaimed;
  if (services.empty()) return;
  giveBack(d, services);
}

void Daemon::freeResolver() {
  std::lock_guard lock(mu);
  freeResolverLocked(*this);
}

void Daemon::freeLeftoverResolver() {
  std::lock_guard lock(mu);
  if (px || !dnsClaimed.empty()) return;  // backed by this daemon: no leftover
  std::vector<std::string> services = markedServices(*this);
  if (services.empty()) return;
  // A resolver set since (lookups failed meanwhile, and someone mended it)
  // is not ours to clear.
  std::vector<std::string> claimed, setSince;
  for (auto& service : services) (stillClaimed(service) ? claimed : setSince).push_back(std::move(service));
  giveBack(*this, claimed);
  log->info("resolver claim of an earlier run released",
            {{"services", join(claimed, ",")}, {"set_since", join(setSince, ",")}});
}

}  // namespace ostrel::daemon
