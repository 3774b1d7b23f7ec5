#include "app/services/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace ostrel::app {

namespace {

std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

std::string userHomeDir() {
  if (std::string home = envPath("HOME"); !home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "/";
}

std::string applicationSupportDir() { return joinPath(userHomeDir(), "Library/Application Support"); }

std::string userConfigDir() {
  if (std::string dir = envPath("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  return joinPath(userHomeDir(), ".config");
}

std::string temporaryDir() {
  std::string dir = envPath("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace ostrel::app
