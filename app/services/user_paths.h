// Folders of the user who runs the app.
#pragma once

#include <string>

namespace ostrel::app {

// The account's home folder ($HOME when it is an absolute path, else the
// user database's).
std::string homeFolder();

// The temporary folder the system names for this user ($TMPDIR, else /tmp),
// without a trailing slash.
std::string temporaryFolder();

}  // namespace ostrel::app
