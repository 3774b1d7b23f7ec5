/*
 * Tests the settings stores: the in-memory store's conversions between kinds and its change
 * observers, then the file-backed store's saving, its handling of broken, deeply nested,
 * unreadable, special and oversized files, its keeping of values it cannot read, its JSON format
 * and its concurrent writers. Most file tests drive one FileSettingsStore, let it go, and check
 * either the bytes left on disk or a second store opened on the same path. Each TempDir gives a
 * test its own folder, removed with everything in it when the object goes.
 */
#include "app/services/settings_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.h"
#include "common/unique_fd.h"

using namespace ostrel;
using namespace ostrel::app;

namespace {

// Each helper picks its kind by position in SettingValue's alternatives, so they follow that
// order: 0 integer, 1 boolean, 2 text, 3 data.
SettingValue integer(int64_t v) { return SettingValue(std::in_place_index<0>, v); }
SettingValue boolean(bool v) { return SettingValue(std::in_place_index<1>, v); }
SettingValue text(std::string v) { return SettingValue(std::in_place_index<2>, std::move(v)); }
SettingValue data(std::string v) { return SettingValue(std::in_place_index<3>, SettingData{std::move(v)}); }

// One row of the conversion table: what is stored (nullopt means the key is never set) and what
// each typed read is expected to return.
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
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable buffer of tmpl is
    // passed; the pid in the name keeps parallel test processes apart.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // file("") yields the folder itself with a trailing slash, which the permission test uses to
  // chown and list the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(SettingsStore, UserDefaultsConversions) {
  // Reads of text parse a leading number and clamp it: "  42abc" gives 42, and
  // "99999999999999999999" gives INT64_MAX. Text is true when its number is not zero or when it is
  // a word such as "YES" or "True", so "abc" is false. Data has no string form.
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
    // A fresh store for each row, so no value from an earlier row is read.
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
  // The repeated set of the same value and the second remove of an absent key notify no one, so
  // "a" appears only twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
  // Once the subscription is reset the callback is no longer called, so the later set leaves seen
  // at three entries.
  sub.reset();
  s.setInteger("b", 2);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SettingsStore, ObserverMayReadTheStore) {
  MemorySettingsStore s;
  std::optional<std::string> read;
  // The callback reads the store while being notified, so the new value must already be readable
  // when observers run.
  Subscription sub = s.observe([&](const std::string& key) { read = s.string(key); });
  s.setString("ui_language", "zh");
  EXPECT_EQ(read, "zh");
}

TEST(FileSettingsStore, KeepsEveryKindAcrossInstances) {
  TempDir dir;
  // The folders cfg/Ostrel do not exist yet; the stat below passes only if saving creates them.
  std::string path = dir.file("cfg/Ostrel/settings.json");
  {
    FileSettingsStore s(path);
    s.setInteger("socks_port", 18088);
    s.setBool("china_direct", false);
    s.setString("ui_language", "zh");
    // The explicit length keeps the embedded NUL and the 0xff byte, which a plain literal argument
    // would cut at the first NUL.
    s.setData("app_rules_list", std::string("[{\"name\":\"x\"}]\0\xff", 17));
    s.setString("gone", "soon");
    s.remove("gone");
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first store has gone with its block, so this one sees only what reached the file.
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
  // The unparsable text is moved aside unchanged, and the store starts empty rather than failing.
  EXPECT_EQ(readFile(path + ".corrupt").valueOr(""), "{ not json");
  s.setBool("x", true);
  EXPECT_TRUE(FileSettingsStore(path).boolean("x"));
}

// Every broken file stays for whoever wants to recover it, the first one
// under the plain name.
TEST(FileSettingsStore, EveryBrokenFileIsKeptAside) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  const std::string broken[] = {"{ first", "[\"second\"]", "third"};
  // Each pass writes a new broken file at the same path, so each load must pick the next free
  // aside name instead of overwriting the earlier copy.
  for (const auto& text : broken) {
    ASSERT_TRUE(writeFileAtomic(path, text, 0600));
    FileSettingsStore s(path);
    // saves() stays true: the folder is writable, so later changes still reach a fresh file.
    EXPECT_TRUE(s.saves());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(readFile(path + ".corrupt").valueOr(""), broken[0]);
  EXPECT_EQ(readFile(path + ".corrupt.1").valueOr(""), broken[1]);
  EXPECT_EQ(readFile(path + ".corrupt.2").valueOr(""), broken[2]);
}

// A value nested far deeper than any setting makes no settings file: it is
// kept aside like any broken file and the store starts on defaults. Nesting
// up to the bound of 64 levels, the file's object included, stays a value of
// another kind.
TEST(FileSettingsStore, DeeplyNestedFileIsKeptAside) {
  // nested(2, "[", "]") gives "[[]]".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  // The first three nest tens of thousands of levels; the second has a good key before the deep
  // value, and the test expects that key to be dropped with the rest. The fourth puts 64 arrays
  // inside the object, 65 levels, one past the bound.
  const std::string deep[] = {
      "{\"a\":" + nested(80000, "[", "]") + "}",
      "{\"ui_language\":\"zh\",\"a\":" + nested(200000, "[", "]") + "}",
      "{\"a\":" + nested(100000, "{\"k\":", "}") + "}",
      "{\"a\":" + nested(64, "[", "]") + "}",
  };
  for (const auto& text : deep) {
    SCOPED_TRACE(text.substr(0, 40));
    TempDir dir;
    std::string path = dir.file("settings.json");
    ASSERT_TRUE(writeFileAtomic(path, text, 0600));
    FileSettingsStore s(path);
    EXPECT_TRUE(s.saves());
    EXPECT_FALSE(s.contains("ui_language"));
    EXPECT_FALSE(std::filesystem::exists(path));
    // EXPECT_TRUE reports a mismatch without printing texts that run to hundreds of kilobytes.
    EXPECT_TRUE(readFile(path + ".corrupt").valueOr("") == text);
    s.setBool("x", true);
    EXPECT_TRUE(FileSettingsStore(path).boolean("x"));
  }

  TempDir dir;
  std::string path = dir.file("settings.json");
  // 63 arrays inside the file's object make exactly 64 levels: the file loads, and after a rewrite
  // the value under "a" still has the same nesting.
  const std::string atTheBound = nested(63, "[", "]");
  ASSERT_TRUE(writeFileAtomic(path, "{\"a\":" + atTheBound + ",\"ui_language\":\"zh\"}", 0600));
  FileSettingsStore s(path);
  EXPECT_EQ(s.string("ui_language"), "zh");
  s.setBool("x", true);
  EXPECT_EQ(nlohmann::json::parse(readFile(path).valueOr("{}"))["a"], nlohmann::json::parse(atTheBound));
}

// A settings file this user may not read holds settings all the same: it is
// neither replaced nor moved, and the store runs on defaults in memory. Root
// reads every file, so the store runs as nobody in a child, in a folder of
// nobody's (where it could replace the file if it tried).
TEST(FileSettingsStore, UnreadableFileIsNeverWritten) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  std::string stderrFile = dir.file("stderr");
  const std::string original = "{\n  \"connection_mode\": \"real_tun\",\n  \"socks_port\": 1080\n}\n";
  ASSERT_TRUE(writeFileAtomic(path, original, 0600));
  // Mode 0 leaves the file unreadable to anyone but root.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  bool root = geteuid() == 0;
  if (root) {
    // As root the folder is handed to the id the child switches to, so the child could write
    // there; the file surviving then shows the store chose not to.
    ASSERT_EQ(chown(dir.file("").c_str(), 65534, 65534), 0);
  }

  pid_t child = fork();
  if (child == 0) {
    // The child's stderr goes to a file so the parent can check the store's messages.
    int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Each exit code names the step that failed: 10 redirect, 11 dropping root, 12 load, 13
    // in-memory value; _exit skips the exit handlers the forked copy of the test process would
    // otherwise run.
    if (err < 0 || dup2(err, 2) < 0) _exit(10);
    // Groups and gid are dropped before the uid, since after setuid the process may no longer
    // change them.
    if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
    FileSettingsStore s(path);
    if (s.saves() || s.contains("socks_port")) _exit(12);
    s.setInteger("socks_port", 19999);
    s.setString("connection_mode", "socks");
    _exit(s.integer("socks_port") == 19999 ? 0 : 13);  // in memory all the same
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(readFile(path).valueOr(""), original);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.file(""))) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  // Only the two files remain: nothing was moved aside or left behind from a write.
  EXPECT_EQ(entries, (std::vector<std::string>{"settings.json", "stderr"}));
  std::string said = readFile(stderrFile).valueOr("");
  EXPECT_NE(said.find("[settings] open " + path + ": permission denied"), std::string::npos) << said;
  EXPECT_NE(said.find("running on defaults, changes are not saved"), std::string::npos) << said;
}

// A FIFO or a file far larger than any settings file is none: the launch
// goes on at once on defaults in memory, and the file stays where it is.
TEST(FileSettingsStore, AFifoOrAHugeFileIsNoSettingsFile) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"huge",
       [&] {
         ASSERT_TRUE(writeFileAtomic(path, "{}", 0600));
         // One byte past kMaxSettingsBytes makes the file too large.
         ASSERT_EQ(::truncate(path.c_str(), off_t(kMaxSettingsBytes) + 1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    c.make();
    // The load runs on another thread so that an open blocking on a FIFO with no writer cannot
    // hang the test.
    auto loaded = std::async(std::launch::async, [&] { return FileSettingsStore(path).saves(); });
    bool returned = loaded.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Opening the write end while a reader waits in open lets that open return; the writer closes
    // at once, and get() below can finish.
    if (!returned) UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go
    EXPECT_TRUE(returned) << "the load waited on the file";
    EXPECT_FALSE(loaded.get()) << "runs on defaults, saves nothing";
    EXPECT_TRUE(std::filesystem::exists(path));
    // Neither case is treated as a broken file to move aside.
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
  }
}

// Values of kinds the store does not read stay in the file through every
// rewrite, until their own key is set or removed.
TEST(FileSettingsStore, ValuesOfOtherKindsSurviveRewrites) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  // None of these has a kind the store reads: a real, an array, null, a data object with bad
  // base64, a data object with an extra key, and an integer past int64.
  const std::string original = R"({"socks_port": 8080.0, "list": [1, "a", {"x": null}], "none": null,
    "bad_data": {"data": "not base64!"}, "two_keys": {"data": "aGk=", "more": 1},
    "huge": 18446744073709551615, "ui_language": "zh"})";
  ASSERT_TRUE(writeFileAtomic(path, original, 0600));
  FileSettingsStore s(path);
  EXPECT_TRUE(s.saves());
  for (const char* key : {"socks_port", "list", "none", "bad_data", "two_keys", "huge"})
    EXPECT_FALSE(s.contains(key)) << key;
  EXPECT_EQ(s.string("ui_language"), "zh");

  s.setBool("china_direct", false);
  nlohmann::json expected = nlohmann::json::parse(original);
  expected["china_direct"] = false;
  std::string written = readFile(path).valueOr("");
  EXPECT_EQ(nlohmann::json::parse(written), expected) << written;
  // The kept value is written back as its original text, so 8080.0 is not turned into 8080.
  EXPECT_NE(written.find("8080.0"), std::string::npos) << written;  // a real stays a real

  std::vector<std::string> seen;
  Subscription sub = s.observe([&](const std::string& key) { seen.push_back(key); });
  // Setting or removing the key of a kept value replaces or drops it, and observers see both
  // changes.
  s.setInteger("socks_port", 19999);
  s.remove("list");
  EXPECT_EQ(seen, (std::vector<std::string>{"socks_port", "list"}));
  expected["socks_port"] = 19999;
  expected.erase("list");
  EXPECT_EQ(nlohmann::json::parse(readFile(path).valueOr("")), expected);
  EXPECT_EQ(FileSettingsStore(path).integer("socks_port"), 19999);
}

TEST(FileSettingsStore, FileFormatIsPlainJson) {
  auto decoded =
      decodeSettings(R"({"n": 5, "b": true, "t": "x", "d": {"data": "aGk="}, "f": 1.5, "u": 18446744073709551615})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->values.at("n"), integer(5));
  EXPECT_EQ(decoded->values.at("b"), boolean(true));
  EXPECT_EQ(decoded->values.at("t"), text("x"));
  EXPECT_EQ(decoded->values.at("d"), data("hi"));
  // No such kind: kept aside as it is, the rest decoded.
  EXPECT_FALSE(decoded->values.contains("f"));
  EXPECT_FALSE(decoded->values.contains("u"));
  // Kept values hold their original JSON text.
  EXPECT_EQ(decoded->kept, (KeptValues{{"f", "1.5"}, {"u", "18446744073709551615"}}));
  // A top level that is not an object, a truncated object and empty text all fail to decode.
  for (const char* bad : {"[]", "\"x\"", "{", ""}) EXPECT_FALSE(decodeSettings(bad)) << bad;
  // Every byte length round-trips through the data encoding.
  for (std::string bytes :
       {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\1\2\3", 4)}) {
    auto back = decodeSettings(encodeSettings({{"d", data(bytes)}}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->values.at("d"), data(bytes));
  }
}

TEST(FileSettingsStore, ConcurrentWritersLoseNothing) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  {
    FileSettingsStore s(path);
    std::vector<std::thread> writers;
    // Four threads set 25 distinct keys each on one store, 100 keys in all.
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) s.setInteger("k" + std::to_string(t) + "_" + std::to_string(i), i);
      });
    for (auto& w : writers) w.join();
  }
  // The store is gone, so the reload reads only the file, which must hold all 100 values.
  FileSettingsStore again(path);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_EQ(again.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
}
