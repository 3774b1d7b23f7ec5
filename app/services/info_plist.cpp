#include "app/services/info_plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/text.h"
#include "common/unique_fd.h"

namespace ostrel::app {

namespace {

// Real ones are a few kilobytes.
constexpr off_t kMaxInfoPlist = 4 << 20;

// The file's bytes when it is a regular file of bounded size; never blocks on
// a FIFO or device that someone named Info.plist.
std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlist) return std::nullopt;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

void InfoPlist::Free::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

InfoPlist InfoPlist::ofBundle(const std::string& bundlePath) {
  auto data = readSmallFile(joinPath(bundlePath, "Contents/Info.plist"));
  return data ? parse(*data) : InfoPlist();
}

InfoPlist InfoPlist::parse(std::string_view data) {
  InfoPlist info;
  if (data.empty()) return info;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  info.dict_.reset(root);
  if (root && plist_get_node_type(root) != PLIST_DICT) info.dict_.reset();
  return info;
}

std::optional<std::string> InfoPlist::text(const char* key) const {
  if (!dict_) return std::nullopt;
  plist_t node = plist_dict_get_item(dict_.get(), key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

bool InfoPlist::flag(const char* key) const {
  if (!dict_) return false;
  plist_t node = plist_dict_get_item(dict_.get(), key);
  if (!node) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return v != 0;
    }
    case PLIST_STRING: {
      std::string v = toLower(*text(key));
      return v == "1" || v == "yes" || v == "true";
    }
    default: return false;
  }
}

}  // namespace ostrel::app
