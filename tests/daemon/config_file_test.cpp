/*
 * Tests the daemon's config file: loading it into a FileConfig, writing it back in a fixed layout,
 * rewriting it for exclude changes, and the limits and refusals around it. A load reports an error
 * yet keeps the keys it could read. A rewrite works from the record, so it drops comments and
 * unknown keys. It keeps the owner and mode, copies a broken file aside first, and refuses when
 * the result would pass the size or value bounds. Nothing is read or written through a symbolic
 * link anywhere on the path, nor over a file that is not a plain readable one.
 */
#include "daemon/config_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/config_yml.h"
#include "common/files.h"
#include "common/text.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel::daemon {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ostrel::testing::makeTempDir("config"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The config lives one folder down, in daemon/, which write makes and the save calls make for
  // themselves.
  std::string path() const { return dir_ + "/daemon/config.yml"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/daemon");
    // Writes raw text past the encoder, so tests can plant files it would never produce.
    std::ofstream(path()) << text;
  }
  std::string dir_;
};

TEST_F(ConfigFile, MissingFileIsEmptyAndSavesEveryKey) {
  // loadFileConfigE returns the record and an optional error as a pair; a missing file is no
  // error.
  auto [cfg, err] = loadFileConfigE(path());
  EXPECT_FALSE(err);
  EXPECT_EQ(cfg, FileConfig{});
  ASSERT_TRUE(saveFileConfig(path(), cfg));  // creates the folder too
  // Every key is written, even when empty, with empty texts as "", an empty list as [], and nested
  // keys four spaces in.
  EXPECT_EQ(*readFile(path()),
            "dns:\n"
            "    mode: \"\"\n"
            "    custom: \"\"\n"
            "    profile: \"\"\n"
            "    device: \"\"\n"
            "http2: false\n"
            "nat64_prefix: \"\"\n"
            "china_direct: false\n"
            "excludes: []\n");
}

TEST_F(ConfigFile, LayoutOfAFullRecord) {
  FileConfig cfg;
  cfg.DNS = {"custom", "https://dns.example/dns-query", "abc123", "My Mac"};
  cfg.HTTP2 = true;
  cfg.NAT64Prefix = "2001:db8:64::";
  cfg.ChinaDirect = true;
  cfg.Excludes = {"192.0.2.0/24", "example.com", "*.corp.example"};
  // Texts are left plain where YAML reads them back unchanged and quoted otherwise; e.g. the
  // leading * of a wildcard would start an alias.
  EXPECT_EQ(encodeFileConfig(cfg),
            "dns:\n"
            "    mode: custom\n"
            "    custom: https://dns.example/dns-query\n"
            "    profile: abc123\n"
            "    device: \"My Mac\"\n"
            "http2: true\n"
            "nat64_prefix: \"2001:db8:64::\"\n"
            "china_direct: true\n"
            "excludes:\n"
            "    - 192.0.2.0/24\n"
            "    - example.com\n"
            "    - \"*.corp.example\"\n");
}

TEST_F(ConfigFile, EveryTextRoundTrips) {
  const std::string texts[] = {"",       "true",      "no",     "123",          "0x1F",     "1e3",       ".inf",
                               "null",   "~",         "- a",    "a: b",         "a #b",     "#c",        "::1",
                               "x:",     "q\"uote",   "back\\slash", "new\nline", "tab\t", " lead", "trail ",
                               "中文",    "[list]",    "{map}",  "&anchor",      "*alias",   "!tag",      "%dir",
                               "@at",    "`tick`",    "'single'", "a,b",        "|",        ">",         "?"};
  for (const auto& t : texts) {
    FileConfig cfg;
    cfg.DNS.Custom = t;
    cfg.NAT64Prefix = t;
    // Another entry follows the text, so a text that spilled into the next list line would show.
    cfg.Excludes = {t, "after"};
    ASSERT_TRUE(saveFileConfig(path(), cfg));
    auto [back, err] = loadFileConfigE(path());
    EXPECT_FALSE(err) << t << ": " << err->message();
    EXPECT_EQ(back, cfg) << "text: " << t << "\n" << *readFile(path());
  }
}

TEST_F(ConfigFile, AWrongTypeFailsTheLoadButKeepsTheOtherKeys) {
  // maybe is no bool, so the load fails and HTTP2 stays false, while yes is taken as true, the
  // number 64 is taken as text, and the unknown key is ignored.
  write("dns:\n  mode: adguard\nhttp2: maybe\nnat64_prefix: 64\nchina_direct: yes\nexcludes: [a, b]\nunknown: 1\n");
  auto [cfg, err] = loadFileConfigE(path());
  EXPECT_TRUE(err);
  EXPECT_EQ(cfg.DNS.Mode, "adguard");
  EXPECT_FALSE(cfg.HTTP2);
  EXPECT_EQ(cfg.NAT64Prefix, "64");
  EXPECT_TRUE(cfg.ChinaDirect);
  EXPECT_EQ(cfg.Excludes, (std::vector<std::string>{"a", "b"}));

  write("dns: [oops\n");
  // A syntax error keeps nothing.
  auto [broken, syntaxErr] = loadFileConfigE(path());
  EXPECT_TRUE(syntaxErr);
  EXPECT_EQ(broken, FileConfig{});

  // A list key given a scalar fails too; the list stays empty while http2 is still read.
  write("excludes: just-a-scalar\nhttp2: true\n");
  auto [partial, typeErr] = loadFileConfigE(path());
  EXPECT_TRUE(typeErr);
  EXPECT_TRUE(partial.HTTP2);
  EXPECT_TRUE(partial.Excludes.empty());
}

TEST_F(ConfigFile, ARewriteDropsCommentsAndUnknownKeys) {
  write("# mine\nfuture_key: 1\nchina_direct: true\n");
  // addExclude rebuilds the text from the record, so only known keys survive.
  ASSERT_TRUE(addExclude(path(), "example.com"));
  std::string text = *readFile(path());
  EXPECT_EQ(text.find("mine"), std::string::npos);
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_NE(text.find("china_direct: true"), std::string::npos);
}

TEST_F(ConfigFile, ExcludeRules) {
  // Entries are trimmed and then compared exactly. example.com and Example.com are both kept, the
  // second Example.com is not added, and an empty text is added as such.
  ASSERT_TRUE(addExclude(path(), "  Example.com "));
  ASSERT_TRUE(addExclude(path(), "example.com"));
  ASSERT_TRUE(addExclude(path(), "Example.com"));
  ASSERT_TRUE(addExclude(path(), ""));
  EXPECT_EQ(loadFileConfigE(path()).first.Excludes, (std::vector<std::string>{"Example.com", "example.com", ""}));
  write("excludes:\n    - a\n    - ' a'\n    - a\n");
  // removeExclude trims its argument and takes out every equal entry, both plain a's here, but not
  // ' a'.
  ASSERT_TRUE(removeExclude(path(), " a "));
  EXPECT_EQ(loadFileConfigE(path()).first.Excludes, std::vector<std::string>{" a"});
  std::string before = *readFile(path());
  // Taking out an absent entry leaves the file's text as it was.
  ASSERT_TRUE(removeExclude(path(), "absent"));
  EXPECT_EQ(*readFile(path()), before);
}

TEST_F(ConfigFile, ARewriteKeepsTheOwnerAndMode) {
  write("http2: true\n");
  ::chown(path().c_str(), 4242, 4343);
  ::chmod(path().c_str(), 0664);
  // The ids and mode set above must come through addExclude's rewrite unchanged.
  ASSERT_TRUE(addExclude(path(), "x"));
  struct stat st{};
  ::stat(path().c_str(), &st);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// What a user can plant at config.yml: read without blocking, refused, and
// never replaced by a write.
TEST_F(ConfigFile, NothingIsWrittenOverAFileThatCannotBeRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::function<bool(const std::string&)> stillThere;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       [](const std::string& p) { return fs::is_fifo(p); }},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       [](const std::string& p) { return fs::is_symlink(p); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       [](const std::string& p) { return fs::is_directory(p); }},
      {"2 MiB file",
       [](const std::string& p) { std::ofstream(p) << "excludes:\n" << std::string(2 << 20, '#') << "\n"; },
       [](const std::string& p) { return fs::file_size(p) > kMaxConfigYmlBytes; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty daemon folder, with the thing planted at the config path.
    fs::remove_all(path());
    fs::create_directories(dir_ + "/daemon");
    c.plant(path());
    // loadFileConfig reports the failure in readError, which must name the path, and gives an
    // empty record.
    LoadedConfig loaded = loadFileConfig(path());
    ASSERT_TRUE(loaded.readError);
    EXPECT_NE(loaded.readError->message().find(path()), std::string::npos) << loaded.readError->message();
    EXPECT_EQ(loaded.cfg, FileConfig{});
    // Both edits refuse rather than write a file built from the empty record.
    EXPECT_FALSE(addExclude(path(), "192.0.2.1"));
    EXPECT_FALSE(removeExclude(path(), "192.0.2.1"));
    EXPECT_TRUE(c.stillThere(path()));
  }
}

TEST_F(ConfigFile, DecodeErrorsNameTheirPlace) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"dns:\n    mode: adguard\nnat64_prefix: 64:ff9b::\n", "yaml: line 3, column 23: illegal map value"},
      {"http2: true\nchina_direct: maybe\nexcludes:\n    - [a]\n",
       "yaml: unmarshal errors: line 2: cannot unmarshal into china_direct (want bool); "
       "line 4: cannot unmarshal into excludes (want string)"},
      // Read past, the NUL would turn "- c" into a key and lose the entry.
      {"excludes:\n  - a\n\0  - c\n"s, "yaml: line 3, column 1: a NUL character"},
      {"http2: true # x\0"s, "yaml: line 1, column 16: a NUL character"},
  };
  // Type errors are gathered, each with its line, into one message joined by "; ".
  for (const auto& c : cases) {
    std::optional<Error> err;
    // Errors come back through the out-parameter. Positions are one-based, so the NUL after the 15
    // characters of "http2: true # x" is at column 16.
    decodeFileConfig(c.text, &err);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), c.error);
  }
}

// A file decodes to no more than it holds: an alias, which may stand for a
// value any number of times, makes it a broken file, whatever it names;
// an anchor that no alias uses is only a name.
TEST_F(ConfigFile, AnAliasIsRefusedWhateverItStandsFor) {
  std::string bomb = "x: &a " + std::string(20000, 'A') + "\nexcludes:\n";
  for (int i = 0; i < 1000; ++i) bomb += "  - *a\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"a large scalar many times", bomb, "yaml: line 3, column 5: an alias, refused"},
      {"a list within a list", "l: &l [a, b]\nm: &m [*l, *l]\nexcludes: [*m, *m]\n",
       "yaml: line 2, column 8: an alias, refused"},
      {"a mapping", "base: &b {mode: off}\ndns: *b\n", "yaml: line 2, column 6: an alias, refused"},
      {"a key", "k: &k http2\n*k : true\n", "yaml: line 2, column 1: an alias, refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Error> err;
    FileConfig cfg = decodeFileConfig(c.text, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
    // A refused alias leaves the whole record empty, not only the key it sat under.
    EXPECT_EQ(cfg, FileConfig{});
  }
  std::optional<Error> err;
  // Anchors with no alias, whether on a mapping, a scalar or a list entry, decode as if absent.
  FileConfig named = decodeFileConfig("dns: &d\n    mode: &m adguard\nexcludes: &e [&x a.example]\n", &err);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(named.DNS.Mode, "adguard");
  EXPECT_EQ(named.Excludes, std::vector<std::string>{"a.example"});
}

// Every value costs the tree far more than its text: a file holds no more
// values than the bound, and no write makes one that holds more.
TEST_F(ConfigFile, ValuesAreBoundedInReadsAndWrites) {
  std::string many = "excludes: [";
  // kMaxConfigYmlValues + 1 list items in all.
  for (size_t i = 0; i < kMaxConfigYmlValues; ++i) many += "a,";
  many += "a]\n";
  std::optional<Error> err;
  EXPECT_TRUE(decodeFileConfig(many, &err) == FileConfig{});
  ASSERT_TRUE(err);
  // Worked: "excludes: [" takes 11 columns, so item k stands at column 12 + 2k. With three values
  // counted before the items, item kMax - 3 is value kMax + 1, the first past the bound. The
  // message spells the bound as 65536.
  EXPECT_EQ(err->message(), "yaml: line 1, column " + std::to_string(12 + 2 * (kMaxConfigYmlValues - 3)) +
                                ": more than 65536 values");

  // The daemon's layout holds nineteen values besides the excludes.
  FileConfig cfg;
  // With nineteen other values this fills the bound exactly, so it saves; one more exclude is
  // refused and the file stays untouched.
  cfg.Excludes.assign(kMaxConfigYmlValues - 19, "a");
  ASSERT_TRUE(saveFileConfig(path(), cfg));
  EXPECT_EQ(loadFileConfigE(path()).first, cfg);
  const std::string before = *readFile(path());
  auto refused = addExclude(path(), "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "save " + path() + ": more than the 65536 values a config file may hold");
  EXPECT_TRUE(readFile(path()).valueOr("") == before) << "the file as it was";
}

// A file that does not decode loses what the record could not hold at the
// next write; the old file is kept beside it first.
TEST_F(ConfigFile, ABrokenFileIsKeptBesideItsRewrite) {
  const std::string broken = "dns:\n    mode: adguard\nnat64_prefix: 64:ff9b::\nexcludes:\n    - 192.0.2.7\n";
  write(broken);
  ::chmod(path().c_str(), 0600);
  // The callback's Result<bool> says whether it changed the record. False means nothing is
  // written, so the broken file is neither copied nor replaced.
  auto unchanged = rewriteFileConfig(path(), [](FileConfig&) { return Result<bool>(false); });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->keptAs, "");
  EXPECT_FALSE(std::filesystem::exists(path() + ".bad")) << "nothing written, nothing to keep";

  auto done = rewriteFileConfig(path(), [](FileConfig& cfg) {
    cfg.ChinaDirect = true;
    return Result<bool>(true);
  });
  ASSERT_TRUE(done);
  // A true change writes the record and reports the decode error and the copy's name; the copy
  // keeps the bytes and the 0600 mode of the broken file.
  ASSERT_TRUE(done->decodeError);
  EXPECT_EQ(done->keptAs, path() + ".bad");
  EXPECT_EQ(*readFile(path() + ".bad"), broken);
  struct stat kept{};
  ::stat(done->keptAs.c_str(), &kept);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  auto [now, err] = loadFileConfigE(path());
  EXPECT_FALSE(err);
  EXPECT_TRUE(now.ChinaDirect);

  // A good file is rewritten without a copy; the last broken one stays.
  ASSERT_TRUE(addExclude(path(), "x.example"));
  EXPECT_EQ(*readFile(path() + ".bad"), broken);
}

// Each broken file is kept by a name of its own: a later one, or a link
// planted at a name, never replaces a copy kept before.
TEST_F(ConfigFile, EveryBrokenFileIsKept) {
  // Writes a broken text, forces a change, and returns where the broken file was kept, or empty
  // when the rewrite failed.
  auto breakAndRewrite = [&](const std::string& text) {
    write(text);
    auto done = rewriteFileConfig(path(), [](FileConfig& cfg) {
      cfg.HTTP2 = true;
      return Result<bool>(true);
    });
    EXPECT_TRUE(done);
    return done ? done->keptAs : "";
  };
  const std::string first = "http2: maybe\n", second = "http2: perhaps\n", third = "dns: [\n";
  EXPECT_EQ(breakAndRewrite(first), path() + ".bad");
  EXPECT_EQ(breakAndRewrite(second), path() + ".bad.1");
  // A link planted at .bad.2 is skipped, not written through, so the third copy goes to .bad.3 and
  // the link's target never appears.
  std::filesystem::create_symlink(dir_ + "/victim", path() + ".bad.2");
  EXPECT_EQ(breakAndRewrite(third), path() + ".bad.3");
  EXPECT_EQ(readFile(path() + ".bad").valueOr(""), first);
  EXPECT_EQ(readFile(path() + ".bad.1").valueOr(""), second);
  EXPECT_EQ(readFile(path() + ".bad.3").valueOr(""), third);
  EXPECT_TRUE(std::filesystem::is_symlink(path() + ".bad.2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/victim"));
}

// A change after which the file would be larger than a load reads is
// refused and the file stays as it was; what fits is still written.
TEST_F(ConfigFile, AChangeThatOutgrowsTheReadLimitIsRefused) {
  // 600 KiB: one such entry fits the 1048576-byte read limit, two do not.
  const std::string big(600 * 1024, 'a');
  ASSERT_TRUE(addExclude(path(), big + ".example"));
  const std::string before = *readFile(path());
  // The refused size is the current file plus the entry exactly as the layout writes it: four
  // blanks, a dash, a blank, the text and a newline.
  const size_t after = before.size() + ("    - " + big + ".test\n").size();
  const std::string refusal =
      "save " + path() + ": " + std::to_string(after) + " bytes, larger than the 1048576 bytes a config file may hold";
  auto refused = addExclude(path(), big + ".test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_TRUE(readFile(path()).valueOr("") == before) << "the file as it was";
  FileConfig cfg = loadFileConfigE(path()).first;
  cfg.Excludes.push_back(big + ".test");
  // saveFileConfig refuses with the same message as addExclude for the same result.
  auto saved = saveFileConfig(path(), cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), refusal);
  EXPECT_TRUE(readFile(path()).valueOr("") == before) << "the file as it was";
  auto [now, err] = loadFileConfigE(path());
  EXPECT_FALSE(err);
  EXPECT_TRUE(now.Excludes == std::vector<std::string>{big + ".example"});

  // A broken file is not kept for a write that is refused.
  write("http2: maybe\nexcludes:\n    - " + big + "\n");
  // The broken file would be copied aside only on a write, and this write is refused before that,
  // so no .bad appears; the small change afterwards fits and goes through.
  EXPECT_FALSE(addExclude(path(), big + "b"));
  EXPECT_FALSE(std::filesystem::exists(path() + ".bad"));
  ASSERT_TRUE(addExclude(path(), "small.example"));
}

// The daemon's folders up from the user's home, each swapped for a link:
// nothing is read or written where it points, and a folder is made there
// neither when it leads to a folder only root may see.
TEST_F(ConfigFile, ALinkAtAnyFolderOnTheWayIsRefused) {
  namespace fs = std::filesystem;
  const std::string home = dir_ + "/Users/alice";
  const std::string support = home + "/Library/Application Support";
  const std::string cfgPath = support + "/Ostrel/daemon/config.yml";
  // Each level from Library down becomes, in turn, a link to where it stood.
  const std::string levels[] = {home + "/Library", support, support + "/Ostrel", support + "/Ostrel/daemon"};
  const std::string elsewhere = dir_ + "/elsewhere";
  for (const auto& level : levels) {
    SCOPED_TRACE(level);
    fs::remove_all(dir_ + "/Users");
    fs::remove_all(elsewhere);
    fs::create_directories(dirName(cfgPath));
    { std::ofstream(cfgPath) << "nat64_prefix: 64:ff9b::\n"; }
    // The link leads to the folder it replaced: followed, all would be found.
    fs::rename(level, elsewhere);
    fs::create_directory_symlink(elsewhere, level);
    const std::string refusal = "open folder " + level + ": a symbolic link, refused";
    // The error names the level that is a link, not the file.
    LoadedConfig loaded = loadFileConfig(cfgPath);
    ASSERT_TRUE(loaded.readError);
    EXPECT_EQ(loaded.readError->message(), refusal);
    EXPECT_EQ(loaded.cfg, FileConfig{});
    auto refused = addExclude(cfgPath, "192.0.2.9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal);
    EXPECT_FALSE(saveFileConfig(cfgPath, FileConfig{}));
    EXPECT_FALSE(removeExclude(cfgPath, "x"));
    std::string kept;
    // Lists the link's target after the failed writes: no temporary .tmp- file and no .bad copy
    // may be left there.
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) kept += e.path().string() + "\n";
    EXPECT_EQ(kept.find(".tmp-"), std::string::npos) << kept;
    EXPECT_EQ(kept.find(".bad"), std::string::npos) << kept;

    // The same link to an empty folder only root may see.
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    // Locked to its owner, the target is one the writes must not make folders in.
    fs::permissions(elsewhere, fs::perms::owner_all);
    EXPECT_FALSE(addExclude(cfgPath, "192.0.2.9"));
    EXPECT_FALSE(saveFileConfig(cfgPath, FileConfig{}));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made where the link points";
  }
  fs::remove_all(dir_ + "/Users");
  // With the whole tree gone, addExclude makes every folder and saves.
  ASSERT_TRUE(addExclude(cfgPath, "192.0.2.9")) << "the folders are made when missing";
  EXPECT_EQ(loadFileConfigE(cfgPath).first.Excludes, std::vector<std::string>{"192.0.2.9"});
}

TEST_F(ConfigFile, ADefaultRouteIsNoExclude) {
  // Any /0 is refused, v4 or v6, whatever its address; the message shows the trimmed text, and no
  // file is made.
  for (const char* route : {"0.0.0.0/0", " ::/0 ", "10.1.2.3/0"}) {
    auto refused = addExclude(path(), route);
    ASSERT_FALSE(refused) << route;
    EXPECT_EQ(refused.error().message(), "exclude " + trim(route) + ": a default route cannot be excluded");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  // /1 is no default route.
  ASSERT_TRUE(addExclude(path(), "0.0.0.0/1"));
  // An older file's default route can still be taken out.
  write("excludes:\n    - 0.0.0.0/0\n    - a.example\n");
  // removeExclude does not apply the rule, so a /0 already in a file can be taken out.
  ASSERT_TRUE(removeExclude(path(), "0.0.0.0/0"));
  EXPECT_EQ(loadFileConfigE(path()).first.Excludes, std::vector<std::string>{"a.example"});
}

TEST(IsIPorCIDR, TellsAddressesFromDomains) {
  // Surrounding blanks are trimmed first; a zone, an empty or too long prefix length, a name or a
  // wildcard make it false.
  for (const char* yes : {"192.0.2.1", " 2001:db8::1 ", "10.0.0.0/8", "::ffff:1.2.3.4", "2001:db8::/32"})
    EXPECT_TRUE(isIPorCIDR(yes)) << yes;
  for (const char* no : {"", "  ", "example.com", "*.example.com", "10.0.0.0/33", "fe80::1%en0", "1.2.3.4/"})
    EXPECT_FALSE(isIPorCIDR(no)) << no;
}

}  // namespace
}  // namespace ostrel::daemon
