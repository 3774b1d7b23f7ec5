#include "common/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.h"

namespace ostrel {

namespace {

// Where the hard limit is "unlimited", macOS refuses a soft limit above
// OPEN_MAX; a fixed ceiling serves every system.
constexpr rlim_t kCeiling = 10240;

}  // namespace

Result<size_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Error(std::string("getrlimit nofile: ") + toLower(std::strerror(errno)), errno);
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<size_t>(kCeiling);
  rlim_t want = limit.rlim_max == RLIM_INFINITY ? kCeiling : limit.rlim_max;
  if (limit.rlim_cur >= want) return static_cast<size_t>(limit.rlim_cur);
  limit.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Error("setrlimit nofile " + std::to_string(want) + ": " + toLower(std::strerror(errno)), errno);
  return static_cast<size_t>(want);
}

}  // namespace ostrel
