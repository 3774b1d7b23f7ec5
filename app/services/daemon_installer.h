// Installs and updates the privileged daemon as a launchd system job (one
// administrator prompt), waits until it answers on its socket, and writes the
// two configuration files the daemon reads: its YAML file from the app's
// settings (keeping the daemon's excludes) and the engine's IPv6 endpoint.
//
// Every function blocks its caller. Outside programs come from the system
// tool table, also inside the root script.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/services/app_preferences.h"
#include "common/result.h"
#include "platform/tools.h"

namespace ostrel::app {

inline constexpr const char* kDaemonLabel = "com.ostrel.daemon";

// Where the daemon goes and where the app keeps its files. standard() gives
// the system's places (under the system root and with the app's socket path,
// app_paths.h and daemon_socket.h); tests install under a folder of their own.
struct InstallLayout {
  std::string installedExecutable = "/usr/local/libexec/ostreld";
  std::string launchDaemonsDir = "/Library/LaunchDaemons";
  // Written by root: never a name in a world-writable folder.
  std::string bootLog = "/var/log/ostreld.boot.log";
  std::string socketPath = "/var/run/ostrel.sock";
  std::string listen = "127.0.0.1:53";
  // The group of gid 0.
#ifdef __APPLE__
  std::string rootGroup = "wheel";
#else
  std::string rootGroup = "root";
#endif
  std::string applicationSupport;  // the user's Application Support folder
  std::string temporaryDir;        // the user's temporary folder
  std::string resourcesDir;        // the app's resources: the folder of its executable
  std::string workingDir;          // the current directory
  std::string homeDir;
  int readyAttempts = 50;
  std::chrono::milliseconds readyInterval{200};

  static InstallLayout standard();

  std::string plistPath() const;
  std::string daemonDir() const;        // Application Support/Ostrel/daemon
  std::string yamlPath() const;         // daemonDir/config.yml
  std::string daemonLogPath() const;    // daemonDir/ostreld.log
  std::string vadroConfigPath() const;  // Application Support/Ostrel/config.json
};

class DaemonInstaller {
 public:
  explicit DaemonInstaller(AppPreferences prefs = AppPreferences(), InstallLayout layout = InstallLayout::standard(),
                           const platform::ToolTable& tools = platform::ToolTable::system());

  // The first daemon executable found among the app's resources, the
  // development tree under the working directory and ~/.local/bin.
  Result<std::string> resolveBinary() const;
  // Returns at once when the daemon answers and runs the app's executable;
  // else installs it through the administrator prompt and waits for it. A
  // stop request closes the prompt and ends the wait.
  Result<void> ensureInstalled(std::stop_token stop = {}) const;
  // Rewrites the daemon's YAML file and the engine's endpoint; never fails.
  // A YAML file larger than the daemon reads is not written (the old one
  // stays), and standard error says so.
  void syncPreferences() const;
  // Sets "endpoint_v6" in the engine's config.json; a missing or broken file
  // is left alone.
  void updateVadroConfigEndpoint(std::string_view nat64Prefix) const;

  // The texts it writes.
  std::string launchdPlist() const;
  std::string installScript(const std::string& stagedExecutable, const std::string& stagedPlist,
                            const std::string& sha256Hex) const;
  // The AppleScript given to osascript -e.
  std::string adminPrompt(const std::string& scriptPath) const;
  std::string firstTimeYaml() const;
  // oldText: the current config.yml, whose excludes are kept.
  std::string syncedYaml(const std::optional<std::string>& oldText) const;

  const InstallLayout& layout() const { return layout_; }

 private:
  Result<void> runAdmin(const std::string& scriptPath, std::stop_token stop) const;
  bool isUpToDate(const std::string& bundled) const;
  Result<void> waitForSocket(std::stop_token stop) const;
  std::string scriptTool(const char* name, const char* macPath) const;

  AppPreferences prefs_;
  InstallLayout layout_;
  const platform::ToolTable* tools_;
};

// "endpoint_v6" for a NAT64 prefix: the service's IPv4 endpoint behind the
// prefix, or the service's IPv6 endpoint for none.
std::string endpointV6(std::string_view nat64Prefix);

// Lower-case hexadecimal SHA-256 of a file.
Result<std::string> sha256File(const std::string& path);

}  // namespace ostrel::app
