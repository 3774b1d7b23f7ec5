// The China network list: sorted, merged IPv4 ranges, swapped in whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::daemon {

class ChinaIPList {
 public:
  struct Range {
    uint32_t start;
    uint32_t end;
  };

  // Builds the merged ranges from the entries that parse, and swaps them in.
  void loadFromCIDRs(const std::vector<std::string>& entries);
  // The cache file of dir, or the built-in table when it is unusable.
  void LoadCache(const std::string& dir);
  std::shared_ptr<const std::vector<Range>> ranges() const { return ranges_.load(); }

 private:
  std::atomic<std::shared_ptr<const std::vector<Range>>> ranges_{std::make_shared<const std::vector<Range>>()};
};

const std::vector<std::string>& chinaBuiltinList();

}  // namespace ostrel::daemon
