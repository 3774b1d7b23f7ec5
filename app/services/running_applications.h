// The applications running now, as the workspace reports them: each with its
// bundle, its identifier and how it presents itself. On Linux an application
// is a process whose executable is the Contents/MacOS program of a .app bundle.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

enum class ActivationPolicy {
  regular,     // an ordinary application with a Dock presence
  accessory,   // LSUIElement: menus and windows, no Dock icon
  prohibited,  // LSBackgroundOnly: no user interface
};

struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::string bundlePath;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
};

// In process-id order; procRoot is the proc file system (tests may use a copy).
std::vector<RunningApplication> runningApplications(const std::string& procRoot = "/proc");

// The .app bundle whose Contents/MacOS holds executable, or "" when none does.
std::string bundleOfExecutable(const std::string& executable);

}  // namespace ostrel::app
