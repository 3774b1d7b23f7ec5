// The daemon's config.yml reader: whatever a user writes there, the decoder
// returns, a NUL is an error, and what it decoded comes back the same from
// the daemon's own encoding, which is what the next write of the daemon puts
// in the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "daemon/config_file.h"

using namespace ostrel::daemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<ostrel::Error> error;
  FileConfig cfg = decodeFileConfig(text, &error);
  if (text.find('\0') != std::string::npos && !error) std::abort();
  std::optional<ostrel::Error> again;
  FileConfig back = decodeFileConfig(encodeFileConfig(cfg), &again);
  if (again || back != cfg) std::abort();
  return 0;
}
