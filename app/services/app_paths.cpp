#include "app/services/app_paths.h"

#include <cstdlib>

#include "app/services/user_paths.h"
#include "common/text.h"

namespace ostrel::app {

std::string applicationSupportDir() { return joinPath(homeFolder(), "Library/Application Support"); }

std::string userConfigDir() {
  const char* dir = std::getenv("XDG_CONFIG_HOME");
  if (dir && dir[0] == '/') return dir;
  return joinPath(homeFolder(), ".config");
}

}  // namespace ostrel::app
