// Looks for the two programs that break the tunnel: the official WARP client
// (its own tunnel) and Tailscale (its resolver and routes), with the system's
// own tools: the client's command-line tool, the process list and the
// resolver report. Every tool runs with a time limit, so a scan ends within a
// few seconds even when a tool hangs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/service.h"
#include "platform/tools.h"

namespace ostrel::app {

struct ConflictScanOptions {
  const platform::ToolTable* tools = nullptr;  // null: the system tool table
  // Where the official command-line tool may be, tried in order; empty: the
  // places the official client installs it on this platform.
  std::vector<std::string> officialToolPaths;
  std::string officialAppBundle = "/Applications/Cloudflare WARP.app";
  std::string meshDNSSuffix = service::kMeshDNSSuffix;
  std::chrono::milliseconds toolLimit = std::chrono::seconds(4);
};

namespace NetworkConflictDetector {

// The conflict hints in the order and with the cases of ConflictHint.
enum class Hint { disconnectOfficialWarp, officialWarpInstalled, tailscaleDNS, tailscaleRunning };

struct Report {
  bool officialConnected = false;  // the official tool reports a connected tunnel
  bool officialPresent = false;    // its tool printed something, it runs, or it is installed
  bool tailscaleDNS = false;       // the resolver report shows Tailscale
  bool tailscaleRunning = false;   // a Tailscale process runs
  std::vector<Hint> hints;         // the official hint first, then at most one Tailscale hint

  bool operator==(const Report&) const = default;
};

// Blocks until every tool has finished or was stopped at its limit.
Report scan(const ConflictScanOptions& options = {});

// The tool's combined output; nothing when it is not an executable file,
// does not start, outlives limit (it is killed then) or prints no UTF-8.
std::optional<std::string> run(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

// Whether a running process's command name contains name, ignoring case.
bool processRunning(std::string_view name, const ConflictScanOptions& options = {});

}  // namespace NetworkConflictDetector

}  // namespace ostrel::app
