// config.json, the engine's configuration with the device's keys: the
// daemon, its engine and the app all read it from the user's folder.
#pragma once

#include <cstddef>

namespace ostrel {

// Keys, a token and addresses: a few KiB. Far more is not a config.
inline constexpr size_t kMaxEngineConfigBytes = 1 << 20;

}  // namespace ostrel
