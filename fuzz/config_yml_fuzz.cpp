// config.yml's reader, as the daemon and the app call it: whatever a user
// writes there, it returns; a NUL is an error; the tree it gives holds no
// more than the text does (no alias makes copies, the values are bounded);
// and what the daemon decoded comes back the same from its own encoding,
// which is what the next write of the daemon puts in the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/config_yml.h"
#include "daemon/config_file.h"

using namespace ostrel;
using namespace ostrel::daemon;

namespace {

struct Held {
  size_t values = 0;
  size_t bytes = 0;
};

void count(const YAML::Node& n, Held& held) {
  ++held.values;
  if (n.IsScalar()) held.bytes += n.Scalar().size();
  if (n.IsSequence())
    for (const auto& e : n) count(e, held);
  if (n.IsMap())
    for (const auto& kv : n) {
      count(kv.first, held);
      count(kv.second, held);
    }
}

size_t bytesOf(const FileConfig& c) {
  size_t n = c.DNS.Mode.size() + c.DNS.Custom.size() + c.DNS.Profile.size() + c.DNS.Device.size() +
             c.NAT64Prefix.size();
  for (const auto& e : c.Excludes) n += e.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // An escape such as \L gives three bytes for two.
  const size_t bound = 2 * size;
  if (auto tree = loadConfigYml(text)) {
    if (text.find('\0') != std::string::npos) std::abort();
    Held held;
    count(*tree, held);
    if (held.values > kMaxConfigYmlValues || held.bytes > bound) std::abort();
  }
  std::optional<Error> error;
  FileConfig cfg = decodeFileConfig(text, &error);
  if (text.find('\0') != std::string::npos && !error) std::abort();
  if (bytesOf(cfg) > bound) std::abort();
  std::optional<Error> again;
  FileConfig back = decodeFileConfig(encodeFileConfig(cfg), &again);
  if (again || back != cfg) std::abort();
  return 0;
}
