// The daemon's DNS service: the DNS modes and their upstreams, the embedded
// proxy that runs while the tunnel is connected and its request handler,
// the direct domains with their host routes, and the claim of the system
// resolver through networksetup with the "dns-claimed" marker file.
//
// Locks: mu guards the DNS fields and is held across proxy start and stop,
// the configuration rewrite (under configMu, a leaf) and the networksetup
// runs. The request handler takes no lock of its own: tmu for a read,
// the pin queue's to queue its addresses, rmu while a batch pins them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "daemon/dns/dns_proxy.h"

namespace ostrel::daemon {

struct Daemon;

// The upstream of a DNS mode; "" for the system resolver (off, default).
Result<std::string> upstreamFor(const std::string& mode, const std::string& value, const std::string& profile,
                                const std::string& device);

// A proxy on the daemon's listen address with serveDNS as its handler.
Result<std::shared_ptr<dns::DnsProxy>> newProxy(Daemon& d, const std::string& upstream);
// The request handler: counts, resolves, strips AAAA answers of names that
// go through the tunnel, pins the addresses of direct names before the
// answer leaves.
asio::awaitable<Result<void>> serveDNS(Daemon& d, dns::DnsProxy& px, dns::DnsContext& ctx);

// Replaces the direct domains with the domain entries of excludes.
void loadDirectDomsFrom(Daemon& d, const std::vector<std::string>& excludes);
bool matchesSuffix(std::string_view name, const std::vector<std::string>& domains);

// Caller holds d.mu.
void claimResolverLocked(Daemon& d);
void freeResolverLocked(Daemon& d);
// The network service whose resolver is claimed: Wi-Fi, Ethernet, USB LAN or
// Thunderbolt Bridge when listed and enabled, else the first enabled one.
std::string primaryNetworkService();

// Go's url.PathEscape: text as one URL path segment.
std::string pathEscape(std::string_view segment);

}  // namespace ostrel::daemon
