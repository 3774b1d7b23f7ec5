// The China list's two readers: the downloaded list and the cache file
// china_ip_list.txt (which the user can write). Both leave sorted ranges that
// neither overlap nor touch, and the cache written from a download loads the
// same ranges at the next boot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/china_list.h"

using namespace ostrel::daemon;

namespace {

void checkRanges(const ChinaIPList& list) {
  const auto& r = *list.ranges();
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].start > r[i].end) std::abort();
    if (i > 0 && uint64_t{r[i - 1].end} + 1 >= r[i].start) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ChinaIPList cache;
  cache.loadCacheText(body);
  checkRanges(cache);
  if (cache.ranges()->empty()) std::abort();  // the built-ins at least

  ChinaIPList remote;
  auto text = remote.ParseRemoteList(body);
  checkRanges(remote);
  if (!text) return 0;
  for (size_t start = 0; start < text->size();) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) std::abort();  // every line ends with a line feed
    start = nl + 1;
  }
  ChinaIPList reloaded;
  reloaded.loadCacheText(*text);
  if (*reloaded.ranges() != *remote.ranges()) std::abort();
  return 0;
}
