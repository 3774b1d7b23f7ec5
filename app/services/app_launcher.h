// Starts one application so that its traffic goes through the local proxies,
// without touching the system proxy settings: Chromium- and Electron-based
// applications get a new instance with a SOCKS proxy switch and an isolated
// profile; every other application is opened with proxy environment variables.
#pragma once

#include <string>

#include "app/services/app_catalogue.h"
#include "common/result.h"
#include "platform/tools.h"

namespace ostrel::app {

struct AppLauncherOptions {
  const platform::ToolTable* tools = nullptr;  // null: the system tool table
  std::string temporaryFolder;                 // empty: the user's temporary folder
};

class AppLauncher {
 public:
  static constexpr int kMissingAppCode = 404;

  explicit AppLauncher(AppLauncherOptions options = {});

  // Returns once open has answered (or has not within a few seconds), not
  // when the application is up. Fails with "应用不存在: <path>" (code 404)
  // when nothing exists at appPath, when open cannot start, and with what
  // open said when it refuses.
  Result<void> launch(const AppBundleInfo& item, int socksPort, int httpPort) const;

  static bool isChromiumOrElectronApp(const AppBundleInfo& item);

  // The private folder of this user that holds the isolated profile: made
  // with mode 0700; a symbolic link or someone else's folder is refused.
  Result<std::string> isolatedProfileParent() const;

 private:
  // bundle: the file's own path (pathBytes of appPath).
  Result<void> launchChromiumOrElectron(const std::string& bundle, int socksPort) const;
  Result<void> launchGenericAppWithEnv(const std::string& bundle, int socksPort, int httpPort) const;
  std::string openTool() const;

  AppLauncherOptions options_;
};

}  // namespace ostrel::app
