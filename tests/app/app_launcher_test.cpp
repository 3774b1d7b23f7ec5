/*
 * Exercises AppLauncher in two ways: the table that decides which applications take the
 * Chromium/Electron path, and real launches through the open tool that a ToolTable resolves. That
 * open tool logs each argument list to sim/open.log and each executable it starts to
 * sim/open.launched, under the folder that OSTREL_SIM_DIR names. The Launch fixture builds .app
 * bundles whose executable records what it received, so each test can compare the request sent to
 * open with what the application actually saw. Chromium-like applications get proxy switches and a
 * private profile folder under tmp/ostrel-<euid>, and every other application gets proxy variables
 * through --env.
 */
#include "app/services/app_launcher.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/text.h"
#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using ostrel::testing::makeBundle;
using ostrel::testing::PlistEntries;
using ostrel::testing::TempDir;
using ostrel::testing::waitForFile;
using ostrel::testing::writeScript;

// A bundle id matches whatever its case, and the canary id counts while the .helper id does not.
// Names match by substring anywhere, so a name that only contains a term inside a longer word
// still counts. An empty id with an empty name is the one all-blank row, and it is not matched.
TEST(ChromiumCheck, Table) {
  struct Case {
    std::string bundleId, name;
    bool chromium;
  };
  const Case cases[] = {
      {"com.google.Chrome", "Google Chrome", true},
      {"COM.GOOGLE.CHROME", "Whatever", true},
      {"com.google.chrome.canary", "Canary", true},
      {"com.todesktop.230313mzl4w4u92", "Cursor", true},
      {"ru.keepcoder.Telegram", "Telegram", true},
      {"com.spotify.client", "Spotify", true},
      {"com.google.Chrome.helper", "Helper", false},
      {"", "Barcode Scanner", true},  // "code" anywhere
      {"", "Visual Studio Code", true},
      {"", "Microsoft Edge", true},
      {"", "Knowledge Base", true},  // "edge" inside a word
      {"", "Electron Fiddle", true},
      {"", "Brave Browser", true},
      {"", "Safari", false},
      {"com.apple.Safari", "Safari", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleId + " / " + c.name);
    // The item is built in the order {name, bundleId, executable, path}, as in the launch calls
    // below; only the first two fields affect this check.
    EXPECT_EQ(AppLauncher::isChromiumOrElectronApp({c.name, c.bundleId, "", "/x.app"}), c.chromium);
  }
}

// The open stand-in starting fixture applications whose executable records
// its arguments, environment and pid; applications it leaves behind come to
// this process, which reaps them.
class Launch : public ::testing::Test {
 protected:
  // The subreaper flag makes orphaned descendants of this process, such as applications that open
  // starts and leaves, reparent here instead of to init, so started() can reap them with waitpid;
  // the flag is set once for the whole suite.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // dir/tmp is the launcher's temporary root; the isolated profile's parent, ostrel-<euid>, is
    // created beneath it, as the profile tests expect.
    launcher.emplace(AppLauncherOptions{&table, dir / "tmp"});
    std::filesystem::create_directories(dir / "tmp");
  }

  // A bundle whose executable writes args, env and pid to out/<name>.*
  std::string app(const std::string& name, const std::string& executable, bool binaryPlist = false) {
    // The bundle lives at dir/Applications/<name>.app, and its executable at
    // Contents/MacOS/<executable>, so a test can make the plist name differ from the bundle name.
    std::string path = dir / ("Applications/" + name + ".app");
    makeBundle(path, PlistEntries{{"CFBundleName", name}, {"CFBundleExecutable", executable}}, binaryPlist);
    std::string out = dir / ("out/" + name);
    std::filesystem::create_directories(dir / "out");
    // The script writes one argument per line, then its environment with NUL separators turned
    // into newlines, and the pid last through a temporary file that is then renamed. Because the
    // rename comes last, the .pid file appears only once it is complete and only after .args and
    // .env are already written, which is what started() relies on.
    writeScript(path + "/Contents/MacOS/" + executable,
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".args'\n" + "tr '\\0' '\\n' < /proc/$$/environ > '" + out +
                    ".env'\n" + "echo $$ > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + ".pid'\n");
    return path;
  }

  // args holds one element per argument; env is the newline-separated NAME=value text read from
  // /proc.
  struct Started {
    std::vector<std::string> args;
    std::string env;
  };
  // What the application recorded, once it has run; it is reaped here.
  std::optional<Started> started(const std::string& name) {
    std::string out = dir / ("out/" + name);
    // If the pid file never appears, the application never ran, and the caller gets an empty
    // optional.
    auto pid = waitForFile(out + ".pid");
    if (!pid) return std::nullopt;
    auto p = static_cast<pid_t>(parseInt(trim(*pid)).value_or(0));
    // Polls up to 200 times at 10 ms each, about two seconds, while waitpid reports the child
    // still alive; it stops as soon as the child is reaped or is not a child of this process at
    // all.
    for (int i = 0; i < 200 && waitpid(p, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    Started s;
    for (const auto& line : splitLines(readFile(out + ".args").valueOr(""))) s.args.push_back(line);
    s.env = readFile(out + ".env").valueOr("");
    return s;
  }

  std::vector<nlohmann::json> log(const std::string& file) {
    std::vector<nlohmann::json> lines;
    for (const auto& line : splitLines(readFile(dir / ("sim/" + file)).valueOr("")))
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Declaration order matters here: dir is built first, so sim and the tool table below can be
  // built from paths inside it.
  TempDir dir;
  ostrel::testing::ScopedEnv sim{"OSTREL_SIM_DIR", dir / "sim"};
  // Tools resolve from OSTREL_STANDIN_DIR, with no extra folder searched ahead of it.
  platform::ToolTable table{OSTREL_STANDIN_DIR, ""};
  // Held in an optional so SetUp can construct the launcher only after dir and table exist.
  std::optional<AppLauncher> launcher;
};

TEST_F(Launch, MissingApplication) {
  // A Chromium bundle id and a generic one both fail the same way, and both fail before open is
  // ever run, as the empty open.log at the end confirms.
  for (const std::string id : {"com.google.Chrome", "com.apple.Safari"}) {
    // The two numbers are the SOCKS and HTTP proxy ports, in that order, as the later tests show.
    auto r = launcher->launch({"Gone", id, "Gone", dir / "Applications/Gone.app"}, 19999, 19998);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "应用不存在: " + (dir / "Applications/Gone.app"));
    // kMissingAppCode lets callers tell a missing bundle apart from any other launch failure.
    EXPECT_EQ(r.error().code(), AppLauncher::kMissingAppCode);
  }
  EXPECT_TRUE(log("open.log").empty());
}

TEST_F(Launch, ChromiumGetsProxySwitchAndPrivateProfile) {
  std::string path = app("Chromy", "chromy-bin");
  ASSERT_TRUE(launcher->launch({"Chromy", "com.google.Chrome", "chromy-bin", path}, 19999, 19998));
  auto s = started("Chromy");
  ASSERT_TRUE(s);
  // The profile folder is parent/ostrel_isolated_profile, and parent is created with mode 0700.
  std::string parent = dir / ("tmp/ostrel-" + std::to_string(geteuid()));
  std::vector<std::string> appArgs = {"--proxy-server=socks5://127.0.0.1:19999",
                                      "--user-data-dir=" + parent + "/ostrel_isolated_profile"};
  EXPECT_EQ(s->args, appArgs);
  // The proxy is given only as switches, never also through the environment.
  EXPECT_EQ(getEnv(split(s->env, '\n'), "ALL_PROXY"), std::nullopt);

  auto calls = log("open.log");
  ASSERT_EQ(calls.size(), 1u);
  // open is asked for a new instance of the application, with the switches placed after --args.
  std::vector<std::string> openArgs = {"-na", path, "--args"};
  openArgs.insert(openArgs.end(), appArgs.begin(), appArgs.end());
  EXPECT_EQ(calls[0].get<std::vector<std::string>>(), openArgs);
  auto launched = log("open.launched");
  ASSERT_EQ(launched.size(), 1u);
  // open.launched shows that the executable open started is the one CFBundleExecutable names.
  EXPECT_EQ(launched[0]["executable"], path + "/Contents/MacOS/chromy-bin");

  struct stat st{};
  // lstat is used so that a symbolic link would not pass as a directory; the mode must be exactly
  // 0700.
  ASSERT_EQ(lstat(parent.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Launch, OtherApplicationsGetProxyVariablesOnTopOfOurEnvironment) {
  // A variable set in this process's own environment reaches the application unchanged.
  ostrel::testing::ScopedEnv mark("OSTREL_LAUNCH_MARK", "kept");
  // The stale HTTP_PROXY is replaced rather than kept beside the new one; the count check below
  // proves only one entry exists.
  ostrel::testing::ScopedEnv stale("HTTP_PROXY", "http://stale:1");
  std::string path = app("Notes", "Notes");
  ASSERT_TRUE(launcher->launch({"Notes", "com.apple.Notes", "Notes", path}, 19999, 19998));
  auto s = started("Notes");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->args.empty());
  Environment env = split(s->env, '\n');
  EXPECT_EQ(getEnv(env, "ALL_PROXY"), "socks5h://127.0.0.1:19999");
  EXPECT_EQ(getEnv(env, "all_proxy"), "socks5h://127.0.0.1:19999");
  EXPECT_EQ(getEnv(env, "http_proxy"), "http://127.0.0.1:19998");
  EXPECT_EQ(getEnv(env, "https_proxy"), "http://127.0.0.1:19998");
  EXPECT_EQ(getEnv(env, "HTTP_PROXY"), "http://127.0.0.1:19998");
  EXPECT_EQ(getEnv(env, "HTTPS_PROXY"), "http://127.0.0.1:19998");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("HTTP_PROXY="); }), 1);
  EXPECT_EQ(getEnv(env, "OSTREL_LAUNCH_MARK"), "kept");

  auto calls = log("open.log");
  ASSERT_EQ(calls.size(), 1u);
  // The six --env pairs always come in this fixed order, followed by the bare path, with no -n or
  // -a flags and no --args.
  EXPECT_EQ(calls[0].get<std::vector<std::string>>(),
            (std::vector<std::string>{"--env", "ALL_PROXY=socks5h://127.0.0.1:19999", "--env",
                                      "http_proxy=http://127.0.0.1:19998", "--env", "https_proxy=http://127.0.0.1:19998",
                                      "--env", "all_proxy=socks5h://127.0.0.1:19999", "--env",
                                      "HTTP_PROXY=http://127.0.0.1:19998", "--env", "HTTPS_PROXY=http://127.0.0.1:19998",
                                      path}));
}

// A binary Info.plist names the executable as well as an XML one does.
TEST_F(Launch, TheExecutableIsTheOneTheBinaryInfoPlistNames) {
  // The same bundle, with a binary plist, is checked on both the generic path and the Chromium
  // path.
  for (bool chromium : {false, true}) {
    SCOPED_TRACE(chromium ? "chromium" : "generic");
    std::string name = chromium ? "Binary Browser" : "Binary Notes";
    std::string path = app(name, "real-bin", true);
    ASSERT_TRUE(launcher->launch({name, chromium ? "com.google.Chrome" : "", "real-bin", path}, 19999, 19998));
    ASSERT_TRUE(started(name));
    // back() is used because open.launched keeps growing across the iterations of this single
    // test.
    EXPECT_EQ(log("open.launched").back()["executable"], path + "/Contents/MacOS/real-bin");
  }
}

// What open refuses reaches the caller with what open said, whichever way the
// application is started.
TEST_F(Launch, AnOpenThatFailsIsTheLaunchsFailure) {
  struct Case {
    std::string name, bundleId;
  };
  // Neither case can start, so the error text must be exactly what open printed, on both paths.
  for (const Case& c : {Case{"Ghost", ""}, Case{"Ghost Browser", "com.google.Chrome"}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir / ("Applications/" + c.name + ".app");
    // Only the plist names ghost-bin; the bundle contains no executable by that name.
    makeBundle(path, PlistEntries{{"CFBundleExecutable", std::string("ghost-bin")}});  // no such program inside
    auto r = launcher->launch({c.name, c.bundleId, "ghost-bin", path}, 1, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open: no executable at " + path + "/Contents/MacOS/ghost-bin");
  }
  // No iteration got as far as starting an executable.
  EXPECT_TRUE(log("open.launched").empty());
}

// A CFBundleExecutable holding a NUL makes the Info.plist malformed: open
// looks for the program named like the bundle, as for any broken one.
TEST_F(Launch, AnExecutableNameHoldingANulIsNoName) {
  using namespace std::string_literals;
  std::string path = dir / "Applications/Evil.app";
  // The bundle is made without a plist so that the next step can write raw bytes as the plist.
  makeBundle(path, std::nullopt);
  // The s suffix makes this a std::string literal, which keeps the embedded NUL; a plain char
  // pointer would stop at it.
  ostrel::testing::writeText(path + "/Contents/Info.plist",
                             "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>ev\0il</string>"
                             "</dict></plist>"s);
  auto r = launcher->launch({"Evil", "", "ev", path}, 1, 2);
  ASSERT_FALSE(r);
  // The executable field "ev" passed in the item is not used here; open falls back to
  // Contents/MacOS/<bundle name>.
  EXPECT_EQ(r.error().message(), "open: no executable at " + path + "/Contents/MacOS/Evil");
  EXPECT_TRUE(log("open.launched").empty());
}

// A bundle whose path is not UTF-8 reaches the rules as text (pathText) and
// is opened by its own bytes.
TEST_F(Launch, ABundleIsOpenedByTheBytesOfItsPath) {
  std::string name = "Caf\xe9 \xef\x9e\x80";  // Latin-1, and a character that stands for a byte
  std::string path = app(name, "cafe-bin");
  // pathText gives the text form of the raw path, and that form differs from the raw bytes.
  std::string text = pathText(path);
  ASSERT_NE(text, path);
  // The launcher is given only the text form, yet the application still starts, so the launch used
  // the real bytes of the path.
  ASSERT_TRUE(launcher->launch({"Café", "", "cafe-bin", text}, 19999, 19998));
  ASSERT_TRUE(started(name));
  // A missing path is reported in its text form, not as raw bytes.
  auto missing = launcher->launch({"Gone", "", "", text + "x"}, 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "应用不存在: " + text + "x");  // shown as text
}

TEST_F(Launch, ChromiumFailsWhenOpenCannotStart) {
  TempDir tools;
  writeScript(tools / "open", "exit 0\n");
  // With the execute bit removed, the table skips this file, and open resolves to
  // /nonexistent/open, which does not exist.
  chmod((tools / "open").c_str(), 0644);  // present but not executable: the table passes it over
  // The first argument is the default tool folder and the second is the extra folder searched
  // ahead of it, as the fixture's table shows.
  platform::ToolTable broken("/nonexistent", tools.path());
  AppLauncher l(AppLauncherOptions{&broken, dir / "tmp"});
  std::string path = app("Chromy", "chromy-bin");
  auto r = l.launch({"Chromy", "com.google.Chrome", "chromy-bin", path}, 19999, 19998);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/open"), std::string::npos) << r.error().message();
}

TEST_F(Launch, ProfileFolderRefusals) {
  std::string parent = dir / ("tmp/ostrel-" + std::to_string(geteuid()));
  std::filesystem::create_directories(dir / "elsewhere");
  // A symbolic link standing where the profile parent should be is refused, both by the direct
  // check and by a Chromium launch, which never reaches open.
  std::filesystem::create_directory_symlink(dir / "elsewhere", parent);
  auto linked = launcher->isolatedProfileParent();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "isolated profile folder " + parent + ": is a symbolic link");
  std::string path = app("Chromy", "chromy-bin");
  EXPECT_FALSE(launcher->launch({"Chromy", "com.google.Chrome", "", path}, 1, 2));
  EXPECT_TRUE(log("open.log").empty());

  std::filesystem::remove(parent);
  // A real folder left open to everyone is accepted, and its mode is tightened to 0700.
  std::filesystem::create_directory(parent);
  chmod(parent.c_str(), 0777);
  ASSERT_TRUE(launcher->isolatedProfileParent());
  struct stat st{};
  stat(parent.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // access of others taken away

  if (geteuid() != 0) return;  // only root can hand a folder to someone else
  // The folder is handed to another uid, which makes it foreign to the current root user.
  ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
  auto foreign = launcher->isolatedProfileParent();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "isolated profile folder " + parent + ": owned by another user");
}

}  // namespace
}  // namespace ostrel::app
