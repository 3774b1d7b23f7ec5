/*
 * Scans for tunnel conflicts by running system tools under a time limit and reading their output.
 * scan tries each candidate path of the official command-line tool until one returns UTF-8 output,
 * even empty, and decides from it whether that tunnel is connected. It then builds one
 * ProcessList, which, with the app bundle, shows whether the client is present. It also reads the
 * resolver report for signs of the mesh resolver. run refuses anything but an absolute executable
 * file and turns a failed start, a timeout or non-UTF-8 output into nothing.
 */
#include "app/services/conflict_detector.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/services/unicode_text.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app::NetworkConflictDetector {

namespace {

const platform::ToolTable& toolsOf(const ConflictScanOptions& options) {
  return options.tools ? *options.tools : platform::ToolTable::system();
}

std::vector<std::string> officialToolPaths(const ConflictScanOptions& options) {
  // Injected paths replace the defaults entirely.
  if (!options.officialToolPaths.empty()) return options.officialToolPaths;
#ifdef __APPLE__
  return {"/usr/local/bin/warp-cli", "/opt/homebrew/bin/warp-cli",
          "/Applications/Cloudflare WARP.app/Contents/Resources/warp-cli"};
#else
  // No official client here; a table entry (a test's fake) stands in for it.
  return {toolsOf(options).path("warp-cli")};
#endif
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Only absolute paths to regular files that this process may execute pass; a relative path is
  // rejected before stat.
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The last status line that names either word decides; without one, the
// whole text does.
bool reportsConnected(std::string_view output) {
  std::string lower = toLower(output);
  // The fallback from the whole text: "Connected" alone gives true, but any text containing
  // "disconnected" gives false, since that word contains "connected".
  bool connected = lower.find("connected") != std::string::npos && lower.find("disconnected") == std::string::npos;
  for (std::string_view line : nonEmptyLines(output)) {
    std::string l = toLower(trimView(line));
    if (!l.starts_with("status update:") && !l.starts_with("status:")) continue;
    // "disconnected" is tested first because it contains "connected", and a later status line
    // overrides an earlier one. For example, "Status: Connected" followed by "Status update:
    // Disconnected" gives false.
    if (l.find("disconnected") != std::string::npos) connected = false;
    else if (l.find("connected") != std::string::npos) connected = true;
  }
  return connected;
}

// The process list, one command name per line.
class ProcessList {
 public:
  // -c gives bare command names and "comm=" suppresses the header; a failed or timed-out ps leaves
  // the text empty, so nothing counts as running.
  explicit ProcessList(const ConflictScanOptions& options)
      : text_(run(toolsOf(options).path("ps"), {"-axc", "-o", "comm="}, options.toolLimit).value_or("")) {}

  bool contains(std::string_view name) const {
    // Substring match ignoring case, so a name also matches any longer command name that contains
    // it.
    for (std::string_view line : nonEmptyLines(text_))
      if (containsFold(line, name)) return true;
    return false;
  }

 private:
  std::string text_;
};

}  // namespace

std::optional<std::string> run(const std::string& path, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  if (!isExecutableFile(path)) return std::nullopt;
  RunOptions options;
  options.output = OutputMode::Combined;
  options.timeout = limit;
  RunResult r = runProcess(path, args, options);
  // A nonzero exit status is not checked, so such a tool's output is still returned.
  if (!r.started() || r.timedOut || !isValidUtf8(r.out)) return std::nullopt;
  return std::move(r.out);
}

bool processRunning(std::string_view name, const ConflictScanOptions& options) {
  return ProcessList(options).contains(name);
}

Report scan(const ConflictScanOptions& options) {
  std::string output;
  for (const auto& path : officialToolPaths(options))
    if (auto out = run(path, {"status"}, options.toolLimit)) {
      output = std::move(*out);
      break;
    }
  // Empty output counts the same as finding no tool.
  bool hasOutput = !output.empty();

  Report report;
  bool connected = hasOutput && reportsConnected(output);
  report.officialConnected = connected;

  // One process list serves every name: the scan runs at the start of a connect.
  ProcessList processes(options);
  // A running client process or an existing app bundle marks the client present; whether its
  // tunnel is connected picks the hint.
  if (processes.contains("CloudflareWARP") || processes.contains("Cloudflare WARP") ||
      exists(options.officialAppBundle)) {
    report.hints.push_back(connected ? Hint::disconnectOfficialWarp : Hint::officialWarpInstalled);
    report.officialPresent = true;
  } else if (connected) {
    report.hints.push_back(Hint::disconnectOfficialWarp);
    report.officialPresent = hasOutput;
  } else if (hasOutput) {
    report.hints.push_back(Hint::officialWarpInstalled);
    report.officialPresent = true;
  }

  // A failed resolver report gives empty text, so every DNS test below is false.
  std::string resolvers = run(toolsOf(options).path("scutil"), {"--dns"}, options.toolLimit).value_or("");
  report.tailscaleDNS = resolvers.find("100.100.100.100") != std::string::npos ||
                        (!options.meshDNSSuffix.empty() && containsFold(resolvers, "." + options.meshDNSSuffix)) ||
                        containsFold(resolvers, "tailscale");
  report.tailscaleRunning = processes.contains("Tailscale") || processes.contains("tailscaled");

  // Mesh hints are added only when the official tunnel is not connected, and the DNS hint takes
  // precedence, so at most one is added.
  if (!connected) {
    if (report.tailscaleDNS) report.hints.push_back(Hint::tailscaleDNS);
    else if (report.tailscaleRunning) report.hints.push_back(Hint::tailscaleRunning);
  }
  return report;
}

}  // namespace ostrel::app::NetworkConflictDetector
