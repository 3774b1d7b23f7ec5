// The app's folders. On macOS they are the platform's own; here they follow
// the same layout under the user's home, so that the daemon's default paths
// (the console user's Application Support) agree with the app's.
//
// OSTREL_ROOT, when it names an absolute folder, stands for "/" in every
// system place the app uses (the daemon's socket, its installed executable
// and property list, the boot log, the installer's staging folder) and holds
// the Application Support folder, so that a private run writes nothing
// outside it. Unset, every path is the system's own.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::app {

// $OSTREL_ROOT without a trailing slash, or "" when unset or not absolute.
std::string systemRoot();
// absolutePath under systemRoot().
std::string systemPath(std::string_view absolutePath);

// home/"Library/Application Support", or systemRoot()/"Library/Application
// Support" under a root.
std::string applicationSupportDir();
// $XDG_CONFIG_HOME, else home/".config".
std::string userConfigDir();

}  // namespace ostrel::app
