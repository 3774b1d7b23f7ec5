// Small fixtures shared by the probe, conflict, catalogue and launcher tests:
// a private temporary folder, scripts, bundle trees and bounded waits.
#pragma once

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/files.h"

namespace ostrel::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A /bin/sh script with body.
inline void writeScript(const std::string& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body, 0755);
}

// The file's text once it exists, waiting at most limit.
inline std::optional<std::string> waitForFile(const std::string& path,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = readFile(path)) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Info.plist entries: text, switch.
using PlistValue = std::variant<std::string, bool>;
using PlistEntries = std::map<std::string, PlistValue>;

inline std::string plistData(const PlistEntries& entries, bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    if (auto* s = std::get_if<std::string>(&value)) plist_dict_set_item(dict, key.c_str(), plist_new_string(s->c_str()));
    else plist_dict_set_item(dict, key.c_str(), plist_new_bool(std::get<bool>(value)));
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) plist_to_bin(dict, &data, &length);
  else plist_to_xml(dict, &data, &length);
  std::string out(data, length);
  if (binary) plist_to_bin_free(data);
  else plist_to_xml_free(data);
  plist_free(dict);
  return out;
}

// Binary plists written by hand, byte for byte: a string object holds
// whatever it is given, a NUL too.
inline void bplistBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// An object's marker: its kind and a count, one of 15 or more as an integer.
inline std::string bplistMarker(int kind, size_t count) {
  std::string out(1, static_cast<char>(kind | std::min<size_t>(count, 0xF)));
  if (count >= 0xF) {
    out += '\x13';
    bplistBigEndian(out, count, 8);
  }
  return out;
}

inline std::string bplistAscii(std::string_view s) { return bplistMarker(0x50, s.size()) + std::string(s); }

inline std::string bplistUtf16(std::u16string_view s) {
  std::string out = bplistMarker(0x60, s.size());
  for (char16_t c : s) bplistBigEndian(out, c, 2);
  return out;
}

// Header, the objects (the first is the root), their offset table and the
// trailer; offsets and references of four bytes.
inline std::string bplistOf(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string table;
  for (const auto& o : objects) {
    bplistBigEndian(table, out.size(), 4);
    out += o;
  }
  uint64_t tableAt = out.size();
  out += table + std::string(6, '\0') + "\x04\x04";
  bplistBigEndian(out, objects.size(), 8);
  bplistBigEndian(out, 0, 8);
  bplistBigEndian(out, tableAt, 8);
  return out;
}

// A dictionary of these key and value objects (bplistAscii, bplistUtf16).
inline std::string binaryDictPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> objects(1, bplistMarker(0xD0, entries.size()));
  for (size_t i = 0; i < 2 * entries.size(); ++i) bplistBigEndian(objects[0], i + 1, 4);
  for (const auto& e : entries) objects.push_back(e.first);
  for (const auto& e : entries) objects.push_back(e.second);
  return bplistOf(objects);
}

// A binary Info.plist as the library's writer recurses: the dictionary
// {CFBundleName: name, Nest: n}, where n is `depth` arrays nested, each
// holding `fanOut` references to the next.
inline std::string nestedBinaryPlist(const std::string& name, size_t depth, size_t fanOut = 1) {
  std::string dict(1, static_cast<char>(0xD2));
  for (uint64_t ref : {1, 2, 3, 4}) bplistBigEndian(dict, ref, 4);
  std::vector<std::string> objects = {dict, bplistAscii("CFBundleName"), bplistAscii("Nest"), bplistAscii(name)};
  for (size_t level = 0; level < depth; ++level) {
    std::string array(1, static_cast<char>(0xA0 | fanOut));
    for (size_t k = 0; k < fanOut; ++k) bplistBigEndian(array, objects.size() + 1, 4);
    objects.push_back(array);
  }
  objects.emplace_back(1, static_cast<char>(0xA0));
  return bplistOf(objects);
}

// A bundle folder at path with Contents/Info.plist (none when entries is nullopt).
inline void makeBundle(const std::string& path, const std::optional<PlistEntries>& entries, bool binary = false) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  std::filesystem::create_directories(path + "/Contents/Resources");
  if (entries) writeText(path + "/Contents/Info.plist", plistData(*entries, binary));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::testing
