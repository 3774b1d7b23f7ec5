#include "app/services/info_plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/plist_nesting.h"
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

// Real ones nest a handful of levels and hold a few thousand values in a
// few kilobytes. The parser recurses once per level, when it reads and when
// it frees, and copies a value once for every reference to it, a text or
// data as well as a container.
constexpr size_t kMaxNesting = kMaxPlistNesting;
constexpr uint64_t kMaxValues = uint64_t{1} << 20;
constexpr uint64_t kMaxCopiedBytes = uint64_t{16} << 20;

// The low 64 bits of a big-endian number of any width, as the parser reads one.
uint64_t bigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

// The binary form: a header, the objects, a table of their offsets and a
// trailer. Walks the values as the parser would, every reference on its own,
// with a loop in place of recursion; false for data it cannot walk, and for
// a text (a key too) that holds a NUL.
class BinaryWalk {
 public:
  explicit BinaryWalk(std::string_view data) : data_(data) {}

  bool acceptable() {
    if (!readTrailer() || !enter(root_)) return false;
    while (!path_.empty()) {
      Refs& refs = path_.back();
      if (refs.count == 0) {
        path_.pop_back();
        continue;
      }
      uint64_t child = bigEndian(data_.substr(refs.at, refSize_));
      refs.at += refSize_;
      --refs.count;
      if (!enter(child)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kHeader = 8;
  static constexpr size_t kTrailer = 32;

  // The references of a container still to walk; none for other values.
  struct Refs {
    size_t at = 0;
    uint64_t count = 0;
  };

  bool readTrailer() {
    if (data_.size() < kHeader + kTrailer) return false;
    const size_t end = data_.size() - kTrailer;
    std::string_view t = data_.substr(end);
    offsetSize_ = static_cast<unsigned char>(t[6]);
    refSize_ = static_cast<unsigned char>(t[7]);
    objects_ = bigEndian(t.substr(8, 8));
    root_ = bigEndian(t.substr(16, 8));
    uint64_t table = bigEndian(t.substr(24, 8));
    if (offsetSize_ == 0 || refSize_ == 0 || table < kHeader || table >= end) return false;
    table_ = static_cast<size_t>(table);
    return objects_ > 0 && objects_ <= (end - table_) / offsetSize_;
  }

  bool enter(uint64_t object) {
    if (object >= objects_ || ++values_ > kMaxValues || path_.size() == kMaxNesting) return false;
    uint64_t at = bigEndian(data_.substr(table_ + static_cast<size_t>(object) * offsetSize_, offsetSize_));
    if (at < kHeader || at >= table_) return false;
    auto refs = refsAt(static_cast<size_t>(at));
    if (!refs) return false;
    path_.push_back(*refs);
    return true;
  }

  // Arrays (0xA), sets (0xC) and dictionaries (0xD, keys and values) hold
  // references, data (0x4), ASCII (0x5) and UTF-16 (0x6) texts bytes; a
  // count of 15 or more follows as an integer object.
  std::optional<Refs> refsAt(size_t at) {
    unsigned char marker = static_cast<unsigned char>(data_[at++]);
    unsigned kind = marker >> 4;
    bool container = kind == 0xA || kind == 0xC || kind == 0xD;
    if (!container && kind != 0x4 && kind != 0x5 && kind != 0x6) return Refs{};
    uint64_t count = marker & 0xF;
    if (count == 0xF) {
      if (at >= table_ || static_cast<unsigned char>(data_[at]) >> 4 != 0x1) return std::nullopt;
      size_t width = size_t{1} << (data_[at++] & 0xF);
      if (width > table_ - at) return std::nullopt;
      count = bigEndian(data_.substr(at, width));
      at += width;
    }
    if (!container) return bytesAcceptable(kind, at, count) ? std::optional(Refs{}) : std::nullopt;
    uint64_t room = (table_ - at) / refSize_;
    if (kind == 0xD) count = count > room ? room + 1 : 2 * count;
    if (count > room) return std::nullopt;
    return Refs{at, count};
  }

  // The parser cuts an ASCII text short at a NUL and keeps one in a UTF-16
  // text, which its readers then abort on; it copies the bytes (UTF-16 as
  // at most three bytes of UTF-8 a unit) for each reference.
  bool bytesAcceptable(unsigned kind, size_t at, uint64_t count) {
    uint64_t unit = kind == 0x6 ? 2 : 1;
    if (count > (table_ - at) / unit) return false;
    copied_ += kind == 0x6 ? 3 * count : count;
    if (copied_ > kMaxCopiedBytes) return false;
    std::string_view bytes = data_.substr(at, static_cast<size_t>(count * unit));
    if (kind == 0x5) return bytes.find('\0') == std::string_view::npos;
    if (kind == 0x6) {
      for (size_t i = 0; i < bytes.size(); i += 2)
        if (bytes[i] == '\0' && bytes[i + 1] == '\0') return false;
    }
    return true;
  }

  std::string_view data_;
  size_t table_ = 0;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t objects_ = 0;
  uint64_t root_ = 0;
  uint64_t values_ = 0;
  uint64_t copied_ = 0;
  std::vector<Refs> path_;
};

// Data the parser may be given: within the limits above, and without a NUL
// in any text. XML allows none anywhere.
bool acceptable(std::string_view data) {
  if (plist_is_binary(data.data(), static_cast<uint32_t>(data.size()))) return BinaryWalk(data).acceptable();
  return data.find('\0') == std::string_view::npos && xmlPlistNestingWithin(data);
}

}  // namespace

void InfoPlist::Free::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

InfoPlist InfoPlist::ofBundle(const std::string& bundlePath) {
  auto data = readSmallFile(joinPath(bundlePath, "Contents/Info.plist"));
  return data ? parse(*data) : InfoPlist();
}

InfoPlist InfoPlist::parse(std::string_view data) {
  InfoPlist info;
  if (data.empty() || !acceptable(data)) return info;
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
  // By its length: the library's own copy asserts that no NUL is inside.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value) return std::string();
  std::string out(value, static_cast<size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;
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
      std::string v = toLower(text(key).value_or(""));
      return v == "1" || v == "yes" || v == "true";
    }
    default: return false;
  }
}

}  // namespace ostrel::app
