#include "app/services/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/files.h"

using namespace ostrel;
using namespace ostrel::app;

namespace {

SettingValue integer(int64_t v) { return SettingValue(std::in_place_index<0>, v); }
SettingValue boolean(bool v) { return SettingValue(std::in_place_index<1>, v); }
SettingValue text(std::string v) { return SettingValue(std::in_place_index<2>, std::move(v)); }
SettingValue data(std::string v) { return SettingValue(std::in_place_index<3>, SettingData{std::move(v)}); }

struct Conversion {
  const char* name;
  std::optional<SettingValue> stored;
  int64_t integer;
  bool boolean;
  std::optional<std::string> string;
  bool hasData;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/ostrel-settings-" + std::to_string(getpid()) + "-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(SettingsStore, UserDefaultsConversions) {
  const Conversion table[] = {
      {"absent", std::nullopt, 0, false, std::nullopt, false},
      {"integer", integer(42), 42, true, "42", false},
      {"zero", integer(0), 0, false, "0", false},
      {"negative", integer(-5), -5, true, "-5", false},
      {"true", boolean(true), 1, true, "1", false},
      {"false", boolean(false), 0, false, "0", false},
      {"numeric text", text("19999"), 19999, true, "19999", false},
      {"leading number", text("  42abc"), 42, true, "  42abc", false},
      {"word", text("abc"), 0, false, "abc", false},
      {"yes", text("YES"), 0, true, "YES", false},
      {"true text", text("True"), 0, true, "True", false},
      {"empty text", text(""), 0, false, "", false},
      {"huge text", text("99999999999999999999"), INT64_MAX, true, "99999999999999999999", false},
      {"just below the top", text("9223372036854775807"), INT64_MAX, true, "9223372036854775807", false},
      {"most negative", text("-9223372036854775808"), INT64_MIN, true, "-9223372036854775808", false},
      {"past the bottom", text("-92233720368547758090"), INT64_MIN, true, "-92233720368547758090", false},
      {"data", data("xyz"), 0, false, std::nullopt, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    MemorySettingsStore s;
    if (c.stored) s.set("k", *c.stored);
    EXPECT_EQ(s.contains("k"), c.stored.has_value());
    EXPECT_EQ(s.integer("k"), c.integer);
    EXPECT_EQ(s.boolean("k"), c.boolean);
    EXPECT_EQ(s.string("k"), c.string);
    EXPECT_EQ(s.data("k").has_value(), c.hasData);
  }
}

TEST(SettingsStore, RemoveMakesAbsentAndObserversSeeOnlyChanges) {
  MemorySettingsStore s;
  std::vector<std::string> seen;
  Subscription sub = s.observe([&](const std::string& key) { seen.push_back(key); });
  s.setString("a", "x");
  s.setString("a", "x");  // same value: no change
  s.setInteger("b", 1);
  s.remove("a");
  s.remove("a");  // already absent
  EXPECT_FALSE(s.contains("a"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
  sub.reset();
  s.setInteger("b", 2);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SettingsStore, ObserverMayReadTheStore) {
  MemorySettingsStore s;
  std::optional<std::string> read;
  Subscription sub = s.observe([&](const std::string& key) { read = s.string(key); });
  s.setString("ui_language", "zh");
  EXPECT_EQ(read, "zh");
}

TEST(FileSettingsStore, KeepsEveryKindAcrossInstances) {
  TempDir dir;
  std::string path = dir.file("cfg/Ostrel/settings.json");
  {
    FileSettingsStore s(path);
    s.setInteger("socks_port", 18088);
    s.setBool("china_direct", false);
    s.setString("ui_language", "zh");
    s.setData("app_rules_list", std::string("[{\"name\":\"x\"}]\0\xff", 17));
    s.setString("gone", "soon");
    s.remove("gone");
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileSettingsStore again(path);
  EXPECT_EQ(again.value("socks_port"), integer(18088));
  EXPECT_EQ(again.value("china_direct"), boolean(false));
  EXPECT_EQ(again.value("ui_language"), text("zh"));
  EXPECT_EQ(again.value("app_rules_list"), data(std::string("[{\"name\":\"x\"}]\0\xff", 17)));
  EXPECT_FALSE(again.contains("gone"));
}

TEST(FileSettingsStore, UnreadableFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  ASSERT_TRUE(writeFileAtomic(path, "{ not json", 0600));
  FileSettingsStore s(path);
  EXPECT_FALSE(s.contains("anything"));
  EXPECT_EQ(readFile(path + ".corrupt").valueOr(""), "{ not json");
  s.setBool("x", true);
  EXPECT_TRUE(FileSettingsStore(path).boolean("x"));
}

TEST(FileSettingsStore, FileFormatIsPlainJson) {
  auto decoded =
      decodeSettings(R"({"n": 5, "b": true, "t": "x", "d": {"data": "aGk="}, "f": 1.5, "u": 18446744073709551615})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("n"), integer(5));
  EXPECT_EQ(decoded->at("b"), boolean(true));
  EXPECT_EQ(decoded->at("t"), text("x"));
  EXPECT_EQ(decoded->at("d"), data("hi"));
  EXPECT_FALSE(decoded->contains("f"));  // no such kind: dropped, the rest kept
  EXPECT_FALSE(decoded->contains("u"));
  for (const char* bad : {"[]", "\"x\"", "{", ""}) EXPECT_FALSE(decodeSettings(bad)) << bad;
  // Every byte length round-trips through the data encoding.
  for (std::string bytes :
       {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\1\2\3", 4)}) {
    auto back = decodeSettings(encodeSettings({{"d", data(bytes)}}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("d"), data(bytes));
  }
}

TEST(FileSettingsStore, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  {
    FileSettingsStore s(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) s.setInteger("k" + std::to_string(t) + "_" + std::to_string(i), i);
      });
    for (auto& w : writers) w.join();
  }
  FileSettingsStore again(path);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_EQ(again.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
}
