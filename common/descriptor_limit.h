// A process starts with a soft limit on open descriptors far below what the
// system lets it have (256 on macOS, 1024 here). Servers that hold a
// descriptor per client raise it to the hard limit at start, so that their
// per-listener caps, not the limit, decide who is served.
#pragma once

#include "common/result.h"

namespace ostrel {

// Raises the soft limit on open descriptors to the hard one (bounded where
// the hard one is unlimited) and returns the new soft limit.
Result<size_t> raiseDescriptorLimit();

}  // namespace ostrel
