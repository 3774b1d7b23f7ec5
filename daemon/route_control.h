// Route control: the route(8) command lines, the default gateways, the
// endpoint pin, the route batch and the two clean-ups. The operations
// themselves are members of Daemon; these are their pure helpers.
//
// Every route edit runs under rmu, which is never held together with tmu or
// mu: generations are checked under tmu, the gateway and endpoint lookups run
// outside every lock, and the generation is checked again under rmu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip.h"

namespace ostrel::daemon {

// "host:port" and "[host]:port" split into host and port; nullopt for text
// without a port or with more colons than a bracket-less host allows.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text);
// "host:port" with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// The host of an endpoint text: a host:port form gives its host, an address
// its canonical form, anything else the text itself (trimmed).
std::string parseEndpointHost(std::string_view text);

// The gateway of route(8)'s "get" output: the rest of the first line that,
// trimmed, begins with "gateway:"; "" when there is none.
std::string parseGatewayOutput(std::string_view output);

// The system resolver's addresses for a host name, in its order; empty when
// the lookup fails. Bounded by the resolver's own time-outs.
std::vector<IpAddress> systemLookupHost(const std::string& host);

}  // namespace ostrel::daemon
