// The installer's texts and the configuration sync; the install itself runs
// in daemon_installer_install_test.
#include "app/services/daemon_installer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "app/services/daemon_client.h"
#include "common/config_yml.h"
#include "common/files.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "daemon/config_file.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;

namespace {

// A missing golden file fails the test here and returns an empty string, so the comparison that
// uses it fails as well.
std::string golden(const std::string& name) {
  auto text = readFile(std::string(OSTREL_SOURCE_DIR) + "/tests/app/golden/" + name);
  EXPECT_TRUE(text) << name;
  return text.valueOr("");
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string passed through data().
    std::string tmpl = "/tmp/ostrel-installer-" + std::to_string(getpid()) + "-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // With no name this returns the folder itself; otherwise the name is joined with a single slash.
  std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

// The layout of a Mac, with the tools where macOS keeps them.
InstallLayout macLayout() {
  InstallLayout l;
  l.rootGroup = "wheel";
  l.applicationSupport = "/Users/alice/Library/Application Support";
  l.temporaryDir = "/private/var/folders/T";
  l.homeDir = "/Users/alice";
  return l;
}

// A function-local static, so the returned reference stays valid for the whole test run.
const platform::ToolTable& macTools() {
  static const platform::ToolTable tools("/bin", "");
  return tools;
}

class Texts : public ::testing::Test {
 protected:
  MemorySettingsStore store;
  // store is declared before installer, so it is already constructed when AppPreferences(store) is
  // built here.
  DaemonInstaller installer{AppPreferences(store), macLayout(), macTools()};
  const std::string staging = "/private/var/folders/T/ostrel-daemon-install-Ab12Cd";
};

class Sync : public ::testing::Test {
 protected:
  // dir is declared before layout, so the temporary folder exists before these paths into it are
  // set.
  Sync() {
    layout.applicationSupport = dir.path("Application Support");
    layout.temporaryDir = dir.path("tmp");
  }
  // Each call builds a fresh installer, so every sync reads the store and layout as they are at
  // that moment.
  DaemonInstaller installer() { return DaemonInstaller(AppPreferences(store), layout); }
  // "<missing>" never matches a golden text, so a file that was not written fails the comparison
  // instead of passing as empty.
  std::string yaml() const { return readFile(layout.yamlPath()).valueOr("<missing>"); }
  void oldYaml(const std::string& text) const {
    ASSERT_TRUE(mkdirAll(layout.daemonDir(), 0755));
    ASSERT_TRUE(writeFileAtomic(layout.yamlPath(), text, 0644));
  }

  TempDir dir;
  InstallLayout layout;
  MemorySettingsStore store;
};

}  // namespace

TEST_F(Texts, LaunchdPropertyList) {
  EXPECT_EQ(installer.launchdPlist(), golden("com.ostrel.daemon.plist"));
  InstallLayout odd = macLayout();
  // Worked example for the escaping: & becomes &amp;, < and > become &lt; and &gt;, and " becomes
  // &quot; inside the plist's string element.
  odd.applicationSupport = "/Users/a&b/<x> \"y\"";
  std::string plist = DaemonInstaller(AppPreferences(store), odd, macTools()).launchdPlist();
  EXPECT_NE(plist.find("<string>/Users/a&amp;b/&lt;x&gt; &quot;y&quot;/Ostrel/daemon/config.yml</string>"),
            std::string::npos);
}

TEST_F(Texts, InstallScriptAndPrompt) {
  std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_EQ(installer.installScript(staging + "/ostreld", staging + "/com.ostrel.daemon.plist", sha),
            golden("install.sh"));
  EXPECT_EQ(installer.adminPrompt(staging + "/install.sh"), golden("admin_prompt.txt"));
  // The prompt path holds a single quote, double quotes and a backslash, each of which the golden
  // text shows escaped.
  EXPECT_EQ(installer.adminPrompt("/tmp/it's \"odd\"\\dir/install.sh"), golden("admin_prompt_escaped.txt"));
}

TEST_F(Texts, InstallScriptQuotesPathsThatNeedIt) {
  InstallLayout odd = macLayout();
  odd.launchDaemonsDir = "/tmp/root dir/LaunchDaemons";
  odd.installedExecutable = "/tmp/root dir/it's/ostreld";
  std::string script =
      DaemonInstaller(AppPreferences(store), odd, macTools()).installScript("/s/ostreld", "/s/p", "00");
  // In shell single quoting, it's becomes 'it'\''s': the quote is closed, an escaped quote is
  // added, and quoting reopens. The folder created is the one that holds installedExecutable.
  EXPECT_NE(script.find("/bin/mkdir -p '/tmp/root dir/it'\\''s'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("/bin/launchctl bootstrap system '/tmp/root dir/LaunchDaemons/com.ostrel.daemon.plist'\n"),
            std::string::npos);
}

TEST_F(Texts, FirstTimeYaml) {
  EXPECT_EQ(installer.firstTimeYaml(), golden("first_time.yml"));
  store.setString("daemon_dns_mode", "off");
  store.setBool("vadro_prefer_http2", true);
  // Only the two stored values change; the text ends without a newline after the empty excludes
  // list.
  EXPECT_EQ(installer.firstTimeYaml(), "dns:\n  mode: off\nhttp2: true\nexcludes: []");
}

TEST_F(Texts, SyncedYamlGoldens) {
  // With no old file, with an old file whose only exclude list is empty, and with an old file that
  // sets http2, the result is the same: every value but the excludes comes from the store.
  EXPECT_EQ(installer.syncedYaml(std::nullopt), golden("synced_defaults.yml"));
  EXPECT_EQ(installer.syncedYaml("dns:\n  mode: x\nexcludes: []\n"), golden("synced_defaults.yml"));
  EXPECT_EQ(installer.syncedYaml("http2: true\n"), golden("synced_defaults.yml"));

  store.setString("daemon_dns_mode", "nextdns");
  store.setString("daemon_dns_profile", "abc123");
  store.setString("daemon_dns_device", "Alice's Mac");
  store.setBool("vadro_prefer_http2", true);
  store.setString("nat64_prefix", std::string(fremontNAT64Prefix));
  store.setBool("china_direct", false);
  // The daemon's own layout: a four-space block list.
  EXPECT_EQ(installer.syncedYaml("dns:\n    mode: adguard\n    custom: \"\"\nhttp2: false\nexcludes:\n"
                                 "    - 10.0.0.0/8\n    - example.org\n"),
            golden("synced_nextdns.yml"));
}

TEST_F(Texts, SyncedYamlEscapesAndKeepsEveryExclude) {
  store.setString("daemon_dns_mode", "my mode");
  store.setString("daemon_dns_custom", "https://dns.example/\"q\"\\path");
  store.setString("nat64_prefix", "a\"b");
  // A flow list with plain, double-quoted and single-quoted items keeps all three entries.
  EXPECT_EQ(installer.syncedYaml("excludes: [10.0.0.0/8, \"a b\", 'c:d']\n"), golden("synced_escapes.yml"));

  store.remove("daemon_dns_mode");
  store.remove("daemon_dns_custom");
  store.remove("nat64_prefix");
  // The last entry has no trailing newline and is still kept.
  EXPECT_EQ(installer.syncedYaml("excludes:\n  - 1.2.3.4\n  - last.example"), golden("synced_unterminated.yml"));

  // Written by an older app that did not escape: the file does not parse,
  // the daemon's list is kept all the same.
  store.setString("daemon_dns_mode", "custom");
  store.setString("daemon_dns_custom", "a\\");
  EXPECT_EQ(installer.syncedYaml("dns:\n  mode: custom\n  custom: \"a\\\"\nhttp2: false\n"
                                 "excludes:\n    - 10.1.0.0/16\n    - corp.example\n"),
            golden("synced_from_broken.yml"));
}

// The daemon reads a file of aliases as a broken file: the app keeps no
// exclude that one stands for either, however many copies it would make.
TEST_F(Texts, AliasesKeepNoExclude) {
  // Expanding every alias would make 1000 copies of 20000 bytes, about 20 MB; the result must
  // still be the defaults with no excludes.
  std::string bomb = "x: &a " + std::string(20000, 'A') + "\nexcludes:\n";
  for (int i = 0; i < 1000; ++i) bomb += "  - *a\n";
  // EXPECT_TRUE on == prints no values on failure, which keeps a multi-megabyte string out of the
  // test log.
  EXPECT_TRUE(installer.syncedYaml(bomb) == golden("synced_defaults.yml"));
  // Even example.org, which is no alias, is dropped: a file with any alias yields no excludes at
  // all.
  EXPECT_EQ(installer.syncedYaml("l: &l [10.0.0.0/8]\nexcludes: [*l, example.org]\n"), golden("synced_defaults.yml"));
}

// Settings and excludes of any length are scanned in one pass, whether the
// old file parses or not.
TEST_F(Texts, VeryLongValuesAreKept) {
  const std::string digits(30000, '7');
  const std::string name(30000, 'a');
  store.setString("daemon_dns_mode", name);
  daemon::FileConfig written;
  written.Excludes = {digits, "after.example"};
  // The old file is the daemon's own encoding, so the round trip through syncedYaml and
  // decodeFileConfig must keep both 30000-character values whole.
  auto cfg = daemon::decodeFileConfig(installer.syncedYaml(daemon::encodeFileConfig(written)));
  EXPECT_EQ(cfg.DNS.Mode, name);
  EXPECT_EQ(cfg.Excludes, written.Excludes);

  // An unterminated quote before the list: only the excludes lines are read.
  std::string broken = "dns:\n  custom: \"a\\\"\nexcludes:\n    - " + name + "\n    -  \t" + digits + "\n";
  EXPECT_EQ(daemon::decodeFileConfig(installer.syncedYaml(broken)).Excludes, (std::vector<std::string>{name, digits}));
}

TEST_F(Texts, EveryTextReadsBackThroughTheDaemon) {
  // Each text is used for all five string settings and as the only exclude, covering YAML
  // keywords, numbers, indicators, escapes, control characters and non-ASCII text.
  const std::string texts[] = {
      "",
      "plain",
      "off",
      "true",
      "null",
      "~",
      "123",
      "0x1F",
      "with space",
      " lead",
      "trail ",
      "a: b",
      "#x",
      "x #y",
      "-dash",
      "[list]",
      "{map}",
      "back\\slash",
      "quo\"te",
      "it's",
      "tab\there",
      "new\nline",
      "cr\rx",
      "\x01\x7f",
      "ünïcødé 中文",
      "https://dns.nextdns.io/abc123/Alice's Mac",
      "tls://1.1.1.1:853",
      "*",
      "&anchor",
      "!tag",
      "%x",
      "@x",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    store.setString("daemon_dns_mode", t);
    store.setString("daemon_dns_custom", t);
    store.setString("daemon_dns_profile", t);
    store.setString("daemon_dns_device", t);
    store.setString("nat64_prefix", t);
    daemon::FileConfig written;  // the daemon's own rewrite, whose excludes stay
    written.Excludes = {t};
    std::string old = daemon::encodeFileConfig(written);
    std::optional<Error> err;
    daemon::FileConfig cfg = daemon::decodeFileConfig(installer.syncedYaml(old), &err);
    // gtest evaluates the streamed message only on failure, so err is dereferenced only when it
    // holds an error.
    EXPECT_FALSE(err) << err->message();
    std::string noQuotes = t;
    std::erase(noQuotes, '"');
    // An empty mode reads back as cloudflare, an empty device as Ostrel and an empty prefix as
    // none; the other fields read back empty.
    EXPECT_EQ(cfg.DNS.Mode, t.empty() ? "cloudflare" : t);
    // custom, profile and device lose every double quote while mode and the prefix keep them; for
    // quo"te, custom reads back quote but mode stays quo"te.
    EXPECT_EQ(cfg.DNS.Custom, noQuotes);
    EXPECT_EQ(cfg.DNS.Profile, noQuotes);
    EXPECT_EQ(cfg.DNS.Device, t.empty() ? "Ostrel" : noQuotes);
    EXPECT_EQ(cfg.NAT64Prefix, t.empty() ? "none" : t);
    EXPECT_EQ(cfg.Excludes, std::vector<std::string>{t});
    // china_direct is never set in this test, so it reads back true.
    EXPECT_TRUE(cfg.ChinaDirect);
  }
}

TEST(EndpointV6, ForEveryPrefix) {
  struct Case {
    const char* prefix;
    const char* want;
  };
  const Case table[] = {
      {"none", "2606:4700:103::1"},
      {"", "2606:4700:103::1"},
      {"2602:fc59:b0:64::", "2602:fc59:b0:64::a29f:c601"},
      {"64:ff9b::", "64:ff9b::a29f:c601"},
      {"2001:db8:1", "2001:db8:1::a29f:c601"},
      {"None", "None::a29f:c601"},
  };
  for (const auto& c : table) EXPECT_EQ(endpointV6(c.prefix), c.want) << c.prefix;
}

TEST_F(Sync, WritesBothFilesAndKeepsTheKeysPrivate) {
  ASSERT_TRUE(mkdirAll(layout.applicationSupport + "/Ostrel", 0755));
  // The keys are out of order and z holds a fraction, so the test can check that the rewrite sorts
  // keys and keeps values it does not own.
  std::string config =
      R"({"private_key":"secret","endpoint_v4":"162.159.198.1","endpoint_v6":"old","z":{"n":1.5},"a":[1,2]})";
  ASSERT_TRUE(writeFileAtomic(layout.vadroConfigPath(), config, 0644));
  store.setString("nat64_prefix", std::string(fremontNAT64Prefix));
  installer().syncPreferences();

  EXPECT_EQ(daemon::decodeFileConfig(yaml()).NAT64Prefix, fremontNAT64Prefix);
  auto text = readFile(layout.vadroConfigPath());
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["endpoint_v6"], "2602:fc59:b0:64::a29f:c601");
  EXPECT_EQ(j["private_key"], "secret");
  EXPECT_EQ(j["z"]["n"], 1.5);
  EXPECT_LT(text->find("\"a\""), text->find("\"z\""));  // keys sorted, pretty-printed
  EXPECT_NE(text->find("\n  "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(layout.vadroConfigPath().c_str(), &st), 0);
  // The engine config was written with 0644 and comes back 0600, so the sync itself narrows the
  // mode of the file that holds private_key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(layout.yamlPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Setting none afterwards must bring endpoint_v6 back to the fixed address.
  store.setString("nat64_prefix", "none");
  installer().syncPreferences();
  EXPECT_EQ(nlohmann::json::parse(readFile(layout.vadroConfigPath()).valueOr("{}"))["endpoint_v6"], "2606:4700:103::1");
}

TEST_F(Sync, KeepsTheDaemonsExcludesAcrossSyncs) {
  daemon::FileConfig d;
  d.DNS.Mode = "adguard";
  d.HTTP2 = true;
  d.Excludes = {"10.0.0.0/8", "example.org"};
  ASSERT_TRUE(mkdirAll(layout.daemonDir(), 0755));
  ASSERT_TRUE(daemon::saveFileConfig(layout.yamlPath(), d));
  // Two syncs in a row show that the excludes survive a file the app itself rewrote, not only the
  // daemon's own.
  installer().syncPreferences();
  installer().syncPreferences();
  auto cfg = daemon::decodeFileConfig(yaml());
  EXPECT_EQ(cfg.Excludes, d.Excludes);
  EXPECT_EQ(cfg.DNS.Mode, "cloudflare");  // every other value is the app's
  EXPECT_FALSE(cfg.HTTP2);
  EXPECT_TRUE(cfg.ChinaDirect);
}

// The daemon reads no config.yml larger than the cap: a sync after which the
// file would be larger leaves it as it was and says why, whether the old
// file is too large already or the app's own values would make it so.
TEST_F(Sync, AFileTooLargeForTheDaemonIsNotWritten) {
  // Each entry is "    - " plus 600 KiB plus a newline, so two entries alone pass the 1048576-byte
  // cap that the expected message names.
  const std::string head = "dns:\n    mode: adguard\nexcludes:\n";
  const std::string entry = "    - " + std::string(600 * 1024, 'a') + "\n";
  const std::string path = layout.yamlPath();
  struct Case {
    const char* what;
    std::string old;
    std::string custom;
    std::string said;
  } cases[] = {
      {"too large already", head + entry + entry, "",
       "[installer] read " + path + ": larger than 1048576 bytes; the file is left as it was\n"},
      {"too large with the app's values",
       head + "    - " + std::string(kMaxConfigYmlBytes - head.size() - 200, 'b') + "\n", std::string(1000, 'c'),
       " bytes, larger than the 1048576 bytes a config file may hold; the file is left as it was\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    oldYaml(c.old);
    store.setString("daemon_dns_custom", c.custom);
    ::testing::internal::CaptureStderr();
    installer().syncPreferences();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(yaml() == c.old) << "the file as it was";
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
  // With a single 600 KiB entry the file fits, so this sync writes it and the exclude survives.
  oldYaml(head + entry);
  installer().syncPreferences();
  EXPECT_TRUE(daemon::decodeFileConfig(yaml()).Excludes == std::vector<std::string>{std::string(600 * 1024, 'a')});
}

// A file that is there but cannot be read now holds excludes all the same:
// the sync leaves it as it was, and says why. The app runs as a user whom
// root's file of mode 0600 refuses.
TEST_F(Sync, AFileThatCannotBeReadNowIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  // mkdtemp creates its folder with mode 0700, which would keep the unprivileged child from
  // reaching anything inside.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(layout.daemonDir(), 0755));
  // Every folder from daemonDir up to, but not including, the temporary folder goes to the other
  // user, so the file's own 0600 root ownership is the only thing that stops the sync.
  for (std::string d = layout.daemonDir(); d != dir.path(); d = dirName(d)) ASSERT_EQ(::chown(d.c_str(), nobody, nobody), 0);
  daemon::FileConfig d;
  d.Excludes = {"10.0.0.0/8"};
  ASSERT_TRUE(daemon::saveFileConfig(layout.yamlPath(), d));
  ASSERT_EQ(::chmod(layout.yamlPath().c_str(), 0600), 0);
  const std::string before = yaml(), said = dir.path("said");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The output file is opened while still root and put on fd 2, so the child's stderr message
    // lands in said.
    int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // setgid must come before setuid, because once the user is dropped changing the group is
    // refused. Exit code 2 tells a failed setup apart from the sync's clean 0.
    if (err < 0 || ::dup2(err, 2) < 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    installer().syncPreferences();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(yaml(), before);
  EXPECT_EQ(readFile(said).valueOr(""),
            "[installer] open " + layout.yamlPath() + ": permission denied; the file is left as it was\n");
}

TEST_F(Sync, MissingOrBrokenEngineConfigIsLeftAlone) {
  installer().syncPreferences();  // no config.json: only the YAML is written
  EXPECT_FALSE(std::filesystem::exists(layout.vadroConfigPath()));
  EXPECT_EQ(yaml(), golden("synced_defaults.yml"));
  // 100000 nested brackets inside an object, alongside a truncated object, a top-level array and a
  // top-level string; each must be left byte for byte.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& broken :
       {std::string("{\"private_key\": "), std::string("[1,2]"), std::string("\"text\""), deep}) {
    ASSERT_TRUE(writeFileAtomic(layout.vadroConfigPath(), broken, 0600));
    installer().updateVadroConfigEndpoint("64:ff9b::");
    EXPECT_TRUE(readFile(layout.vadroConfigPath()).valueOr("") == broken) << broken.substr(0, 20);
  }
}

// A FIFO where either file should be holds the sync up no more than a
// missing file does: config.yml is written as for a first sync (the Part's
// unreadable old file), config.json is left alone.
TEST_F(Sync, AFifoInPlaceOfEitherFileHoldsNothingUp) {
  ASSERT_TRUE(mkdirAll(layout.daemonDir(), 0755));
  for (const std::string& fifo : {layout.yamlPath(), layout.vadroConfigPath()}) {
    SCOPED_TRACE(fifo);
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The sync runs on another thread so a sync that blocks on opening the FIFO can be detected by
    // a timeout instead of hanging the test.
    auto done = std::async(std::launch::async, [&] { installer().syncPreferences(); });
    bool returned = done.wait_for(5s) == std::future_status::ready;
    if (!returned) {
      // Lets the old code's blocked open go, so that the test ends.
      UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Waited on in both cases; the future from std::async would block in its destructor anyway.
    done.wait();
    EXPECT_TRUE(returned) << "the sync waited on the FIFO";
  }
  EXPECT_EQ(yaml(), golden("synced_defaults.yml"));
  struct stat st {};
  ASSERT_EQ(::lstat(layout.vadroConfigPath().c_str(), &st), 0);
  // lstat shows the FIFO still stands where config.json should be, so the engine config was not
  // replaced.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Sync, UnwritableFolderIsNoFailure) {
  ASSERT_TRUE(writeFileAtomic(dir.path("file"), "x", 0644));
  // A regular file where the folder should be makes every write fail; the sync must return and
  // leave the file's content "x" untouched.
  layout.applicationSupport = dir.path("file");  // a file where the folder should be
  installer().syncPreferences();
  EXPECT_EQ(readFile(dir.path("file")).valueOr(""), "x");
}

TEST(ResolveBinary, CandidatesInOrder) {
  TempDir dir;
  auto executable = [&](const std::string& rel) {
    std::string p = dir.path(rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755));
    ASSERT_TRUE(writeFileAtomic(p, "#!/bin/sh\n", 0755));
  };
  MemorySettingsStore store;
  InstallLayout l;
  l.resourcesDir = dir.path("app/Resources");
  l.workingDir = dir.path("tree");
  l.homeDir = dir.path("home");
  auto found = [&] { return DaemonInstaller(AppPreferences(store), l).resolveBinary(); };

  // With no candidate present, the error must be a DaemonError of kind binaryNotFound.
  auto none = found();
  ASSERT_FALSE(none);
  EXPECT_EQ(DaemonError::from(none.error())->kind, DaemonErrorKind::binaryNotFound);

  // Each executable created below outranks those before it: app/Resources, then tree/daemon/bin,
  // then tree/vendor, then home/.local/bin.
  executable("home/.local/bin/ostreld");
  EXPECT_EQ(found().valueOr(""), dir.path("home/.local/bin/ostreld"));
  executable("tree/vendor/ostreld");
  EXPECT_EQ(found().valueOr(""), dir.path("tree/vendor/ostreld"));
  executable("tree/daemon/bin/ostreld");
  EXPECT_EQ(found().valueOr(""), dir.path("tree/daemon/bin/ostreld"));
  // A folder and a mode-0644 file at the tree/macos paths are both passed over.
  ASSERT_TRUE(mkdirAll(dir.path("tree/macos/vendor/ostreld"), 0755));  // a folder is no executable
  EXPECT_EQ(found().valueOr(""), dir.path("tree/daemon/bin/ostreld"));
  ASSERT_TRUE(mkdirAll(dir.path("tree/macos/daemon/bin"), 0755));
  ASSERT_TRUE(writeFileAtomic(dir.path("tree/macos/daemon/bin/ostreld"), "x", 0644));  // not executable
  executable("app/Resources/ostreld");
  EXPECT_EQ(found().valueOr(""), dir.path("app/Resources/ostreld"));
  // Clearing resourcesDir skips that candidate and falls back to the next one that exists.
  l.resourcesDir.clear();  // an unavailable base is skipped
  EXPECT_EQ(found().valueOr(""), dir.path("tree/daemon/bin/ostreld"));
}
