// The China network list: sorted, merged IPv4 ranges, replaced whole. It
// starts from the built-in table, is replaced at boot by the cached download
// when that is large enough, and by every good download through the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "daemon/route_tables.h"

namespace ostrel::daemon {

// An inclusive range of IPv4 addresses taken as numbers.
struct inet4Range {
  uint32_t start;
  uint32_t end;
  bool operator==(const inet4Range&) const = default;
};

inline constexpr const char* kChinaCacheFile = "china_ip_list.txt";
// A list needs this many networks before it replaces the current one.
inline constexpr size_t kChinaMinEntries = 100;
inline constexpr size_t kChinaMaxLine = 1024 * 1024;
// The real list is a few hundred KiB; anything far larger is not that list.
inline constexpr size_t kChinaMaxBody = 8 * 1024 * 1024;

class ChinaIPList {
 public:
  // Readers take the current list without a lock; it never changes in place.
  std::shared_ptr<const std::vector<inet4Range>> ranges() const { return ranges_.load(); }

  // Builds the merged ranges from the entries that parse and swaps them in.
  void loadFromCIDRs(const std::vector<std::string>& entries);
  // The cache file of dir when it holds enough networks, else the built-ins.
  // A cache that is there but cannot be read (a FIFO, a link, a file far too
  // large, a link at the folder or one above it: the folders are the console
  // user's) is the error.
  std::optional<Error> LoadCache(const std::string& dir);
  // The cache's text: its networks when there are enough, else the built-ins.
  void loadCacheText(std::string_view text);
  // Writes the cache file of dir atomically, mode 0644, making a missing
  // folder; a link on the way is refused, as LoadCache refuses it.
  static Result<void> SaveCache(const std::string& dir, std::string_view text);
  // A downloaded list: with enough networks the ranges are replaced and the
  // normalised text (every line trimmed and ended by a line feed) returned.
  std::optional<std::string> ParseRemoteList(std::string_view body);

 private:
  std::atomic<std::shared_ptr<const std::vector<inet4Range>>> ranges_{
      std::make_shared<const std::vector<inet4Range>>()};
};

// An IPv4 network "a.b.c.d/n" as its range, host bits of the address cleared.
std::optional<inet4Range> parseCIDRv4(std::string_view text);

// One HTTPS GET for the list, bounded in time and size.
struct ChinaFetch {
  std::string url;
  std::string caFile;  // empty: the system's trust store
  std::chrono::milliseconds timeout{30000};
  size_t maxBody = kChinaMaxBody;
};

struct ChinaFetchAnswer {
  long status = 0;
  std::string body;
};

// The error's code tells a request that could not be built (kChinaBadRequest)
// from a failed exchange.
inline constexpr int kChinaBadRequest = 1;
Result<ChinaFetchAnswer> fetchChinaList(const ChinaFetch& fetch);

}  // namespace ostrel::daemon
