// config.yml, the daemon's configuration: the daemon reads it, the daemon and
// the app write it. Neither writer leaves there what the reader refuses, or
// every setting in the file would be lost to the daemon.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include "common/result.h"

namespace ostrel {

// Far beyond any real config.yml; a larger file is not one.
inline constexpr size_t kMaxConfigYmlBytes = 1024 * 1024;

// Whether a config.yml of that many bytes may be written at path.
inline Result<void> configYmlFits(const std::string& path, size_t bytes) {
  if (bytes <= kMaxConfigYmlBytes) return {};
  return Error("save " + path + ": " + std::to_string(bytes) + " bytes, larger than the " +
                   std::to_string(kMaxConfigYmlBytes) + " bytes a config file may hold",
               EFBIG);
}

}  // namespace ostrel
