// The built-in route tables.
#pragma once

#include <string>
#include <vector>

#include "daemon/route_spec.h"

namespace ostrel::daemon {

// Parsed once; a built-in entry that does not parse ends the daemon with
// "bad route spec: " and the entry.
const std::vector<routeSpec>& splitV4();
const std::vector<routeSpec>& splitV6();
const std::vector<routeSpec>& localV4();
const std::vector<routeSpec>& meshV6();
// Text, parsed at every use; 27.34.0.0/12 is unaligned and goes to route(8)
// exactly as written.
const std::vector<std::string>& chinaBuiltin();

}  // namespace ostrel::daemon
