// Exit probes: one timed TCP connect to the MASQUE endpoint along each exit
// the system offers, directly and through the public NAT64 gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip.h"
#include "common/result.h"
#include "daemon/protocol.h"

namespace ostrel::daemon {

struct exitOption {
  std::string id;
  std::string label;
  std::string host;  // host:port
};

// "endpoint_v4" of the engine's config.json, or why it cannot be had. Parse
// errors name a position only: the file holds the device's private key.
Result<std::string> loadVadroEndpointV4(const std::string& path);

// prefix followed by the IPv4 address as two hexadecimal groups.
std::string nat64Form(const std::string& prefix, const IpAddress& v4);

// The two candidates, the direct one first; port is 443 outside tests.
std::vector<exitOption> exitCandidates(const std::string& directV4, int port);

// Milliseconds for a TCP connect to host:port, -1 when it fails or takes
// longer than timeout. A name is looked up within the same time.
int64_t tcpRTT(const std::string& hostPort, std::chrono::milliseconds timeout);

struct ProbeOutcome {
  int64_t rttMs;                    // -1: failed
  std::optional<Error> lookupError;  // the name could not be looked up in time
};
// tcpRTT for each host:port, side by side on the calling thread, every one
// timed from the call.
std::vector<ProbeOutcome> probeAll(const std::vector<std::string>& hostPorts, std::chrono::milliseconds timeout);

// The direct exit first; then those that answered, fastest first.
void sortExitProbes(std::vector<ExitProbe>& probes);

}  // namespace ostrel::daemon
