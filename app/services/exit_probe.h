// Where the app's traffic leaves the network, and how far the exit gateways
// are: the trace page fetched through curl (through the local SOCKS proxy or
// directly), a URL-loading fallback, and UDP/TCP latency probes of the
// service's endpoint.
//
// Every function blocks its calling thread (a trace fetch for at most about
// 12 s per attempt, a gateway probe for about twice its time-out) and never
// throws: a failure is a TraceProbe with an error or a latency of -1. The
// controller runs them off the main thread.
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/trace_probe.h"
#include "common/service.h"

namespace ostrel::app {

struct ExitProbeOptions {
  std::string traceURL = service::kTraceURL;
  // A public resolver that serves the same trace page; the second direct try.
  std::string resolverV4 = service::kBootstrapResolver;
  std::string curl;  // empty: curl from the system tool table
  std::string home;  // curl's HOME; empty: the user's home folder
  std::stop_token stop;  // a stop request ends a running fetch as a failure
};

// One row of the gateway table: the key the result map uses, and where to probe.
struct GatewayTarget {
  std::string key;
  std::string host;  // numeric address
  int port = 443;
};

inline constexpr const char* kDirectGatewayKey = "none";

namespace ExitProbe {

TraceProbe fetchViaCurlSocks(int port, const ExitProbeOptions& options = {});
// The two curl attempts, then URL loading with every proxy switched off.
TraceProbe fetchDirect(const ExitProbeOptions& options = {});
TraceProbe fetchViaCurlDirect(const ExitProbeOptions& options = {});
TraceProbe fetchViaCurlDirectIP(const ExitProbeOptions& options = {});

// The direct endpoint (key "none") and the endpoint under the NAT64 prefix
// (key: the prefix text as given, e.g. the NAT64 gateway's raw value).
std::vector<GatewayTarget> gatewayTable(std::string_view nat64Prefix,
                                        std::string_view endpointV4 = service::kEndpointV4);
// Probes every row at once: UDP first, TCP when UDP gets no answer. Every key
// is in the result; -1 marks a gateway that could not be reached.
std::map<std::string, int> probeGateways(const std::vector<GatewayTarget>& rows, int timeoutMs);
std::map<std::string, int> probeAllGateways(int timeoutMs, std::string_view nat64Prefix,
                                            std::string_view endpointV4 = service::kEndpointV4);

// Milliseconds (at least 1) until any datagram answers a 1200-byte QUIC
// version 1 Initial-shaped probe, or -1.
int measureQuicUdpRtt(const std::string& host, int port, int timeoutMs);
// Milliseconds (at least 1) for a TCP connect, or -1.
int measureTcpRtt(const std::string& host, int port, int timeoutMs);

}  // namespace ExitProbe

}  // namespace ostrel::app
