// The user logged in at the console: the owner of /dev/console.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ostrel::platform {

struct ConsoleIds {
  uid_t uid = 0;
  gid_t gid = 0;  // the device's group, not the user's primary group
};

// Owner and group of /dev/console; (0, 0) when they cannot be read.
ConsoleIds consoleIds(const std::string& device = "/dev/console");
// Name of the owner of /dev/console; empty when it cannot be read.
std::string consoleUserName(const std::string& device = "/dev/console");
// Home folder of the named user; nullopt when unknown or empty.
std::optional<std::string> userHome(const std::string& name);

}  // namespace ostrel::platform
