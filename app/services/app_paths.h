// The app's folders. On macOS they are the platform's own; here they follow
// the same layout under the user's home, so that the daemon's default paths
// (the console user's Application Support) agree with the app's.
#pragma once

#include <string>

namespace ostrel::app {

// home/"Library/Application Support".
std::string applicationSupportDir();
// $XDG_CONFIG_HOME, else home/".config".
std::string userConfigDir();

}  // namespace ostrel::app
