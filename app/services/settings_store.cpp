/*
 * Keeps typed settings in memory and, in the file-backed store, mirrors every change into one JSON
 * file. set and remove call store, which changes the map under the lock and has changedLocked
 * write the whole file there. When something changed, observers get the key after the lock is
 * released. Values whose JSON kind has no type here are kept as raw JSON and written back
 * unchanged until their key is set or removed. Loading happens once, in the constructor. An
 * undecodable file is moved aside, and one that cannot be read or moved turns saving off.
 */
#include "app/services/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/services/app_paths.h"
#include "common/files.h"
#include "common/json_parse.h"
#include "common/result.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

// A text's leading decimal number, as the user defaults read one: blanks,
// an optional sign, digits; the first other character ends it. Saturates.
int64_t leadingInteger(std::string_view s) {
  // "  42abc" gives 42, and "abc" or "" give 0. Only spaces, tabs and line breaks count as blanks.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t magnitude = 0;
  // A negative number may reach one past INT64_MAX in magnitude, because INT64_MIN has no positive
  // counterpart.
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(s[i] - '0');
    // This checks that magnitude * 10 + digit stays within limit without overflowing.
    // "99999999999999999999" stops at limit and returns INT64_MAX.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  // Here a magnitude equal to limit is 2^63, which -int64_t cannot hold, so INT64_MIN is returned
  // directly.
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  return int64_t(magnitude);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  // Four output characters for each started group of three bytes.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64[(n >> shift) & 63];
  }
  // One or two bytes remain. "Ma" gives n = 0x4D6100 and encodes as "TWE="; a single byte gets two
  // '='.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // strchr also finds the table's terminating NUL, so a NUL input character yields a non-null
      // p. The !*p test rejects it.
      const char* p = c == '=' ? nullptr : std::strchr(kBase64, c);
      // '=' is accepted only in the third or fourth place of the last group, and any other
      // character after a pad fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
      } else if (!p || !*p || pad > 0) {
        return std::nullopt;
      }
      // Padding adds zero bits: "TWE=" builds 0x4D6100, and with pad 1 it yields the two bytes
      // "Ma".
      n = n << 6 | (p ? uint32_t(p - kBase64) : 0);
    }
    out += char(n >> 16);
    if (pad < 2) out += char(n >> 8 & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

nlohmann::json toJson(const SettingValue& v) {
  // Index 0 is the integer, 1 the boolean and 2 the text. Data is written as an object holding its
  // bytes in base64.
  switch (v.index()) {
    case 0: return std::get<0>(v);
    case 1: return std::get<1>(v);
    case 2: return std::get<2>(v);
    default: return nlohmann::json{{"data", base64Encode(std::get<3>(v).bytes)}};
  }
}

std::optional<SettingValue> fromJson(const nlohmann::json& j) {
  // Booleans are tested first so they are never read as integers.
  if (j.is_boolean()) return SettingValue(std::in_place_index<1>, j.get<bool>());
  // An unsigned value above INT64_MAX does not fit int64_t. It falls through to nullopt, as every
  // floating number does, and is kept as raw JSON.
  if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)))
    return SettingValue(std::in_place_index<0>, j.get<int64_t>());
  if (j.is_string()) return SettingValue(std::in_place_index<2>, j.get<std::string>());
  // Only an object whose single member is a "data" text with valid base64 reads as data; any other
  // object is kept raw.
  if (j.is_object() && j.size() == 1 && j.contains("data") && j["data"].is_string())
    if (auto bytes = base64Decode(j["data"].get_ref<const std::string&>()))
      return SettingValue(std::in_place_index<3>, SettingData{std::move(*bytes)});
  return std::nullopt;
}

// Moves the file to path + ".corrupt", or to ".corrupt.1", ".corrupt.2" and
// so on when that name is taken: a file kept aside before is never replaced.
// A second name, then the first one goes; a link is moved, not followed.
Result<std::string> moveAside(const std::string& path) {
  constexpr int kMaxKept = 1000;
  for (int n = 0; n < kMaxKept; ++n) {
    std::string aside = path + ".corrupt" + (n > 0 ? "." + std::to_string(n) : "");
    // linkat fails with EEXIST instead of replacing, so a taken name is skipped. With flags 0, a
    // symbolic link at path is linked itself rather than its target.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return Error(toLower(std::strerror(errno)));
    }
    // After the link both names refer to the file, and removing the original completes the move.
    // On failure the new name is removed again so the file keeps only its first name.
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      ::unlink(aside.c_str());
      return Error(toLower(std::strerror(err)));
    }
    return aside;
  }
  return Error(std::to_string(kMaxKept) + " broken files are kept already");
}

}  // namespace

void SettingsStore::set(std::string_view key, SettingValue value) {
  // Notifies only when store reports a change, and only after store has released its lock.
  if (store(key, std::move(value))) observers_.notify(std::string(key));
}

void SettingsStore::remove(std::string_view key) {
  if (store(key, std::nullopt)) observers_.notify(std::string(key));
}

// Booleans read as 1 or 0 and texts by their leading number; data and missing keys give 0.
int64_t SettingsStore::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&*v)) return leadingInteger(*s);
  return 0;
}

bool SettingsStore::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&*v)) {
    // "YES" and " true " count as true. Any other text is true when its leading number is not
    // zero, so "2x" is true and "no" is false.
    std::string word = toLower(trim(*s));
    if (word == "true" || word == "yes") return true;
    return leadingInteger(*s) != 0;
  }
  return false;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  if (auto* i = std::get_if<int64_t>(&*v)) return std::to_string(*i);
  // Booleans read back as "1" or "0"; data has no text form.
  if (auto* b = std::get_if<bool>(&*v)) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

std::optional<SettingData> SettingsStore::data(std::string_view key) const {
  auto v = value(key);
  if (v)
    if (auto* d = std::get_if<SettingData>(&*v)) return *d;
  return std::nullopt;
}

// Replaces or erases one entry; true when the map changed.
static bool replaceEntry(SettingValues& values, std::string_view key, std::optional<SettingValue> value) {
  auto it = values.find(key);
  if (!value) {
    if (it == values.end()) return false;
    values.erase(it);
    return true;
  }
  if (it != values.end()) {
    // Storing an equal value reports no change, so nothing is written and no observer hears of it.
    if (it->second == *value) return false;
    it->second = std::move(*value);
    return true;
  }
  values.emplace(std::string(key), std::move(*value));
  return true;
}

std::optional<SettingValue> MemorySettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// changedLocked runs while mu_ is held, so each save sees the map exactly as this change left it.
bool MemorySettingsStore::store(std::string_view key, std::optional<SettingValue> value) {
  std::lock_guard lock(mu_);
  bool changed = replaceEntry(values_, key, std::move(value));
  // A key that is set or removed loses its raw kept value. That counts as a change even when
  // values_ already matched, so the next save drops the raw entry.
  if (auto kept = kept_.find(key); kept != kept_.end()) {
    kept_.erase(kept);
    changed = true;
  }
  if (changed) changedLocked(values_, kept_);
  return changed;
}

// Neither saves nor notifies, so loading does not rewrite the file it has just read.
void MemorySettingsStore::replaceAll(SettingValues values, KeptValues kept) {
  std::lock_guard lock(mu_);
  values_ = std::move(values);
  kept_ = std::move(kept);
}

std::string encodeSettings(const SettingValues& values, const KeptValues& kept) {
  nlohmann::json j = nlohmann::json::object();
  // Kept entries are written first and values after, so a key in both maps ends with the typed
  // value. A kept text that no longer parses is left out.
  for (const auto& [key, raw] : kept)
    if (auto v = nlohmann::json::parse(raw, nullptr, false); !v.is_discarded()) j[key] = std::move(v);
  for (const auto& [key, v] : values) j[key] = toJson(v);
  // Invalid UTF-8 in texts is replaced rather than making dump throw, and the file ends in a
  // newline.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<DecodedSettings> decodeSettings(std::string_view text) {
  // The kept values are dumped and parsed again at every save: nesting past
  // the bound makes the file a broken one.
  auto j = parseJson(text);
  // A top level that is not an object counts as undecodable, so load moves such a file aside.
  if (!j || !j->is_object()) return std::nullopt;
  DecodedSettings decoded;
  // A value of a kind the store does not have stays as it is, for the next
  // version or the user who wrote it.
  for (const auto& [key, v] : j->items()) {
    if (auto value = fromJson(v))
      decoded.values.emplace(key, std::move(*value));
    else
      decoded.kept.emplace(key, v.dump());
  }
  return decoded;
}

// Loading in the constructor means the store is filled, or marked as not saving, before any read.
FileSettingsStore::FileSettingsStore(std::string path) : path_(std::move(path)) { load(); }

void FileSettingsStore::stopSaving(const std::string& why) {
  // From now on changedLocked returns at once. Values still change in memory, and observers are
  // still notified.
  saves_ = false;
  std::fprintf(stderr, "[settings] %s; running on defaults, changes are not saved\n", why.c_str());
}

void FileSettingsStore::load() {
  // Read before the window shows: a FIFO or a huge file there must not hold
  // the launch up, and is no settings file either.
  auto text = readRegularFile(path_, kMaxSettingsBytes);
  if (!text) {
    // Only a file that is not there may be created: one we cannot read holds
    // the user's settings all the same.
    if (text.error().code() != kFileNotFound) stopSaving(text.error().message());
    return;
  }
  if (auto decoded = decodeSettings(*text)) {
    replaceAll(std::move(decoded->values), std::move(decoded->kept));
    return;
  }
  // Moving the broken file aside lets later saves write a fresh file without destroying the old
  // one.
  auto aside = moveAside(path_);
  if (!aside) {
    // Saving stops so that the file that could not be moved is never overwritten.
    stopSaving(path_ + " could not be decoded nor moved aside: " + aside.error().message());
    return;
  }
  std::fprintf(stderr, "[settings] %s could not be read; kept as %s\n", path_.c_str(), aside->c_str());
}

void FileSettingsStore::changedLocked(const SettingValues& values, const KeptValues& kept) {
  if (!saves_) return;
  // Every save creates the folder with mode 0700 and writes the file with mode 0600. Failures are
  // only logged, and the change stays in memory.
  if (auto made = mkdirAll(dirName(path_), 0700); !made) {
    std::fprintf(stderr, "[settings] %s\n", made.error().message().c_str());
    return;
  }
  if (auto saved = writeFileAtomic(path_, encodeSettings(values, kept), 0600); !saved)
    std::fprintf(stderr, "[settings] %s\n", saved.error().message().c_str());
}

std::string defaultSettingsPath() { return joinPath(userConfigDir(), "Ostrel/settings.json"); }

SettingsStore& standardSettings() {
  // A function-local static is built once, on the first call, with initialization safe across
  // threads, and its file is loaded then.
  static FileSettingsStore store(defaultSettingsPath());
  return store;
}

}  // namespace ostrel::app
