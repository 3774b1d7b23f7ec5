#include "platform/tools.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/text.h"

namespace ostrel::platform {

namespace {

// Tools that exist only on macOS: always our stand-ins here.
constexpr const char* kStandins[] = {"route", "networksetup", "scutil", "launchctl", "osascript", "open", "ifconfig"};

// Tools Debian has under the same name and with the same command line.
constexpr std::pair<const char*, const char*> kSystemTools[] = {
    {"curl", "/usr/bin/curl"}, {"lsof", "/usr/bin/lsof"},   {"ps", "/usr/bin/ps"},
    {"which", "/usr/bin/which"}, {"bash", "/bin/bash"},     {"ip", "/usr/sbin/ip"},
    {"sysctl", "/usr/sbin/sysctl"},
};

// An empty variable counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length bounds the string; a failure or
  // empty result gives ".".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return dirName(std::string_view(buf, static_cast<size_t>(n)));
}

ToolTable::ToolTable(std::string standinDir, std::string overrideDir)
    : standinDir_(std::move(standinDir)), overrideDir_(std::move(overrideDir)) {
  for (const char* name : kStandins) paths_[name] = joinPath(standinDir_, name);
  for (const auto& [name, path] : kSystemTools) paths_[name] = path;
}

const ToolTable& ToolTable::system() {
  // With no OSTREL_STANDIN_DIR, an executable in /opt/x/bin gives /opt/x/libexec/ostrel. The
  // static is built on the first call, so later changes to either variable are ignored.
  static const ToolTable table(envOr("OSTREL_STANDIN_DIR", joinPath(dirName(executableDir()), "libexec/ostrel")),
                               envOr("OSTREL_TOOLS_DIR", ""));
  return table;
}

std::string ToolTable::path(std::string_view tool) const {
  if (!overrideDir_.empty()) {
    std::string candidate = joinPath(overrideDir_, tool);
    // An override is used only when this process may execute it; otherwise the table's entry
    // applies.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  if (auto it = paths_.find(tool); it != paths_.end()) return it->second;
  // A tool in neither list, such as "git", comes back as "git".
  return std::string(tool);
}

}  // namespace ostrel::platform
