// The user's folders as the app uses them. On macOS they are the platform's
// own; here they follow the same layout under the user's home, so that the
// daemon's default paths (the console user's Application Support) agree.
#pragma once

#include <string>

namespace ostrel::app {

// $HOME, else the password database's entry for this user, else "/".
std::string userHomeDir();
// home/"Library/Application Support".
std::string applicationSupportDir();
// $XDG_CONFIG_HOME, else home/".config".
std::string userConfigDir();
// $TMPDIR, else "/tmp".
std::string temporaryDir();

}  // namespace ostrel::app
