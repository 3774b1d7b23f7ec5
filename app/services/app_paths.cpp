/*
 * Resolves the app's folders from the environment. An absolute OSTREL_ROOT re-roots system paths
 * and the Application Support folder, and XDG_CONFIG_HOME picks the config folder. Every call
 * reads the environment again.
 */
#include "app/services/app_paths.h"

#include <cstdlib>

#include "app/services/user_paths.h"
#include "common/text.h"

namespace ostrel::app {

std::string systemRoot() {
  const char* root = std::getenv("OSTREL_ROOT");
  if (!root || root[0] != '/') return "";
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // For example, "/tmp/r//" gives "/tmp/r", while "/" alone trims to "/" and maps to "", meaning
  // no root.
  return out == "/" ? "" : out;
}

std::string systemPath(std::string_view absolutePath) { return systemRoot() + std::string(absolutePath); }

std::string applicationSupportDir() {
  std::string root = systemRoot();
  return joinPath(root.empty() ? homeFolder() : root, "Library/Application Support");
}

std::string userConfigDir() {
  const char* dir = std::getenv("XDG_CONFIG_HOME");
  if (dir && dir[0] == '/') return dir;
  return joinPath(homeFolder(), ".config");
}

}  // namespace ostrel::app
