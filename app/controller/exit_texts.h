// The controller's own lines about the exit: the detail line after an exit
// probe (through the connection or outside it), the connected line of a
// connect or a self-heal, and the choice of the fastest gateway. Pure
// functions of their arguments.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/services/model_enums.h"
#include "app/services/trace_probe.h"

namespace ostrel::app::ExitTexts {

// "Connected · " loc "/" colo " · WARP " warp.
std::string connected(const TraceProbe& probe, AppLanguage language);

// The detail line after refreshExit: the connected, possible-leak or
// system-exit line for a fetched probe, else the failure line of its case.
std::string afterProbe(const TraceProbe& probe, bool throughConnection, AppLanguage language);

// Why a probe failed: its own error, else a fixed reason.
std::string probeFailureReason(const TraceProbe& probe, AppLanguage language);

// The gateway with the smallest latency of at least 1 ms; on a tie the one
// met first. Nothing when no gateway answered.
std::optional<NAT64Gateway> fastestGateway(const std::map<std::string, int>& latencies);

}  // namespace ostrel::app::ExitTexts
