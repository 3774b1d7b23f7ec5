// The install end to end: the administrator prompt (osascript stand-in) runs
// the real install script as root, whose launchctl (stand-in) starts the real
// daemon from the installed property list. Everything lives under a folder
// of the test's own.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/services/daemon_client.h"
#include "app/services/daemon_installer.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;

namespace {

// Gives each test a fresh root folder and an InstallLayout with every system place inside it, and
// points OSTREL_SIM_DIR and OSTREL_STANDIN_DIR at the sim folder and the tool folder; the helpers
// below read the logs and job files that the tools leave under sim.
class Install : public ::testing::Test {
 protected:
  // The launchd keepers outlive the launchctl that started them; they come
  // back to this process to be reaped.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // Without root the test is skipped and root stays empty, which TearDown checks before doing
    // anything.
    if (geteuid() != 0) GTEST_SKIP() << "the install script runs as root";
    std::string tmpl = "/tmp/ostrel-install-" + std::to_string(getpid()) + "-XXXXXX";
    root = mkdtemp(tmpl.data());
    sim = path("sim");
    for (const char* d : {"sim", "app", "tmp", "Library/LaunchDaemons", "var/log", "run", "home"})
      ASSERT_TRUE(mkdirAll(path(d), 0755));
    setenv("OSTREL_SIM_DIR", sim.c_str(), 1);
    setenv("OSTREL_STANDIN_DIR", OSTREL_STANDIN_DIR, 1);
    bundled = path("app/ostreld");
    // The bundled copy is what the installer installs; tests change or replace it to force a
    // reinstall or a daemon that never listens.
    std::filesystem::copy_file(std::string(OSTREL_BIN_DIR) + "/ostreld", bundled);

    layout.installedExecutable = path("usr/local/libexec/ostreld");
    layout.launchDaemonsDir = path("Library/LaunchDaemons");
    layout.bootLog = path("var/log/ostreld.boot.log");
    layout.socketPath = path("run/ostrel.sock");
    layout.applicationSupport = path("home/Library/Application Support");
    layout.temporaryDir = path("tmp");
    layout.resourcesDir = path("app");
    layout.homeDir = path("home");
    // After install the socket is polled every 50 ms, up to 100 times.
    layout.readyInterval = 50ms;
    layout.readyAttempts = 100;
  }

  void TearDown() override {
    if (root.empty()) return;
    (void)runProcess(std::string(OSTREL_STANDIN_DIR) + "/launchctl", {"bootout", "system/com.ostrel.daemon"});
    // Once bootout has stopped the job, every exited child is reaped without blocking before the
    // folder is removed.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::filesystem::remove_all(root);
  }

  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Built anew on each call from the current layout, so a test that changes layout after SetUp
  // affects the next installer.
  DaemonInstaller installer() { return DaemonInstaller(AppPreferences(store), layout, tools); }

  // One line in the osascript log per administrator prompt; a missing log counts as none.
  size_t prompts() const { return splitLines(readFile(sim + "/osascript.log").valueOr("")).size(); }
  // Staging files under tmp must be gone after every outcome, including cancellation and failure.
  bool stagingLeft() const { return !std::filesystem::is_empty(path("tmp")); }
  pid_t daemonPid() const {
    // Parses without exceptions: a missing job file, bad JSON or a non-object all give pid 0.
    auto j = nlohmann::json::parse(readFile(sim + "/launchctl.com.ostrel.daemon.job").valueOr("{}"), nullptr, false);
    return j.is_object() ? j.value("pid", 0) : 0;
  }
  void failSwitch(const std::string& tool, const std::string& match, const std::string& output) const {
    // The first line is the match and the rest is the output to give, as the tests use it to make
    // the bootstrap call or every prompt fail.
    ASSERT_TRUE(writeFileAtomic(sim + "/" + tool + ".fail", match + "\n" + output, 0644));
  }
  DaemonErrorKind kindOf(const Result<void>& r) const {
    // A success counts as a test failure; it then returns connectFailed, a kind no install test
    // expects.
    auto d = r ? std::nullopt : DaemonError::from(r.error());
    EXPECT_TRUE(d) << (r ? "succeeded" : r.error().message());
    return d ? d->kind : DaemonErrorKind::connectFailed;
  }

  std::string root, sim, bundled;
  InstallLayout layout;
  MemorySettingsStore store;
  platform::ToolTable tools{OSTREL_STANDIN_DIR, ""};
};

}  // namespace

TEST_F(Install, FirstInstallPromptsOnceAndTheDaemonAnswers) {
  // With nothing in place, one prompt must install the exact bundled bytes, a property list with
  // mode 0644, the first-time YAML, and leave no staging files.
  auto done = installer().ensureInstalled();
  ASSERT_TRUE(done) << done.error().message() << "\nboot log: " << readFile(layout.bootLog).valueOr("");
  EXPECT_EQ(prompts(), 1u);
  EXPECT_TRUE(DaemonClient::isReachable(layout.socketPath));
  EXPECT_EQ(sha256File(layout.installedExecutable).valueOr("a"), sha256File(bundled).valueOr("b"));
  struct stat st {};
  ASSERT_EQ(stat(layout.plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readFile(layout.yamlPath()).valueOr(""), installer().firstTimeYaml());
  EXPECT_FALSE(stagingLeft());

  ASSERT_TRUE(installer().ensureInstalled());
  EXPECT_EQ(prompts(), 1u);  // up to date: no prompt, nothing written
}

TEST_F(Install, ChangedOrSilentDaemonIsInstalledAgain) {
  ASSERT_TRUE(mkdirAll(layout.daemonDir(), 0755));
  // A YAML written before any install must survive the reinstall below.
  ASSERT_TRUE(writeFileAtomic(layout.yamlPath(), "excludes: [1.2.3.4]\n", 0644));
  ASSERT_TRUE(installer().ensureInstalled());
  pid_t first = daemonPid();

  auto bundle = openAppendNoFollow(bundled, 0755);  // trailing bytes leave the program runnable
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(writeAll(bundle->get(), "changed"));
  // Closed before the installer hashes the bundled file, so the appended bytes are counted.
  bundle->reset();
  ASSERT_TRUE(installer().ensureInstalled());
  // The changed digest forces a second prompt and a new daemon process.
  EXPECT_EQ(prompts(), 2u);
  EXPECT_EQ(sha256File(layout.installedExecutable).valueOr("a"), sha256File(bundled).valueOr("b"));
  EXPECT_NE(daemonPid(), first);
  EXPECT_TRUE(DaemonClient::isReachable(layout.socketPath));
  EXPECT_EQ(readFile(layout.yamlPath()).valueOr(""), "excludes: [1.2.3.4]\n");  // an existing file is kept

  // Stopping the job leaves the installed files identical, yet a daemon that does not answer is
  // reason enough to install again.
  ASSERT_TRUE(
      runProcess(std::string(OSTREL_STANDIN_DIR) + "/launchctl", {"bootout", "system/com.ostrel.daemon"}).success());
  EXPECT_FALSE(DaemonClient::isReachable(layout.socketPath));
  ASSERT_TRUE(installer().ensureInstalled());  // identical but silent: installed again
  EXPECT_EQ(prompts(), 3u);
}

TEST_F(Install, CancelledPromptInstallsNothing) {
  // Prompt output reporting a cancel maps to installCanceled, with nothing copied in place.
  failSwitch("osascript", "", "0:86: execution error: User canceled. (-128)\n");
  auto r = installer().ensureInstalled();
  EXPECT_EQ(kindOf(r), DaemonErrorKind::installCanceled);
  EXPECT_FALSE(std::filesystem::exists(layout.installedExecutable));
  EXPECT_FALSE(stagingLeft());
}

TEST_F(Install, FailingScriptLineGivesItsOutput) {
  // Only the bootstrap call fails; the error text carries that line's output.
  failSwitch("launchctl", "bootstrap", "Bootstrap failed: 5: Input/output error\n");
  auto r = installer().ensureInstalled();
  ASSERT_EQ(kindOf(r), DaemonErrorKind::installFailed);
  std::string text = DaemonError::from(r.error())->text;
  EXPECT_NE(text.find("execution error: Bootstrap failed: 5: Input/output error (1)"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(layout.installedExecutable));  // what ran before the failing line stays
  EXPECT_FALSE(stagingLeft());
}

TEST_F(Install, DaemonThatNeverListens) {
  std::filesystem::remove(bundled);
  // A script that only sleeps never opens the socket; with 4 attempts at 50 ms the wait gives up
  // after about 200 ms, after a single prompt.
  ASSERT_TRUE(writeFileAtomic(bundled, "#!/bin/sh\nexec sleep 30\n", 0755));
  layout.readyAttempts = 4;
  auto r = installer().ensureInstalled();
  ASSERT_EQ(kindOf(r), DaemonErrorKind::installFailed);
  EXPECT_EQ(DaemonError::from(r.error())->text, "socket not ready after install — see " + layout.bootLog);
  EXPECT_EQ(prompts(), 1u);
}

TEST_F(Install, SwappedStagedExecutableStopsTheScriptFirst) {
  std::string staged = path("tmp/ostreld");
  std::string plist = path("tmp/com.ostrel.daemon.plist");
  // The staged file differs from the bundled one whose digest the script is given, so the script
  // stops before calling launchctl or copying anything.
  ASSERT_TRUE(writeFileAtomic(staged, "not the app's", 0755));
  ASSERT_TRUE(writeFileAtomic(plist, installer().launchdPlist(), 0644));
  std::string script = path("tmp/install.sh");
  auto digest = sha256File(bundled);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(writeFileAtomic(script, installer().installScript(staged, plist, *digest), 0755));
  RunResult r = runProcess("/bin/bash", {script});
  EXPECT_FALSE(r.success());
  EXPECT_EQ(trim(r.out), "staged ostreld failed its SHA-256 check");
  EXPECT_FALSE(std::filesystem::exists(sim + "/launchctl.log"));  // the running daemon was not touched
  EXPECT_FALSE(std::filesystem::exists(layout.installedExecutable));
}

// A private run: every system place under OSTREL_ROOT, the socket where the
// app's client looks. The first connect installs there and nowhere else; the
// daemon it started (or one started for the run) is then up to date.
TEST_F(Install, UnderASystemRootEverythingStaysInsideAndTheRunningDaemonIsUpToDate) {
  // The trailing slash must not double the separator, since the assertions compare against root
  // plus one slash plus the relative path.
  setenv("OSTREL_ROOT", (root + "/").c_str(), 1);
  unsetenv("OSTREL_SOCK");
  InstallLayout standard = InstallLayout::standard();
  // standard() reads the variables at once; unsetting them right away keeps later layouts in this
  // process from seeing them, and OSTREL_SOCK was unset so the socket comes from the root.
  unsetenv("OSTREL_ROOT");
  // Checked first: outside the root nothing may be attempted.
  ASSERT_EQ(standard.installedExecutable, path("usr/local/libexec/ostreld"));
  ASSERT_EQ(standard.plistPath(), path("Library/LaunchDaemons/com.ostrel.daemon.plist"));
  ASSERT_EQ(standard.bootLog, path("var/log/ostreld.boot.log"));
  ASSERT_EQ(standard.socketPath, path("var/run/ostrel.sock"));
  ASSERT_EQ(standard.applicationSupport, path("Library/Application Support"));
  ASSERT_EQ(standard.temporaryDir, path("tmp"));
  // SetUp makes run but not var/run, where this layout's socket lives.
  ASSERT_TRUE(mkdirAll(path("var/run"), 0755));
  standard.resourcesDir = path("app");
  standard.readyInterval = 50ms;
  standard.readyAttempts = 100;
  layout = standard;

  auto done = installer().ensureInstalled();
  ASSERT_TRUE(done) << done.error().message() << "\nboot log: " << readFile(layout.bootLog).valueOr("");
  EXPECT_EQ(prompts(), 1u);
  EXPECT_TRUE(DaemonClient::isReachable(path("var/run/ostrel.sock")));
  EXPECT_EQ(sha256File(path("usr/local/libexec/ostreld")).valueOr("a"), sha256File(bundled).valueOr("b"));
  std::string plist = readFile(layout.plistPath()).valueOr("");
  // The property list must name only places inside the root, including the daemon config under
  // Application Support.
  for (const char* inside : {"usr/local/libexec/ostreld", "var/run/ostrel.sock", "var/log/ostreld.boot.log",
                             "Library/Application Support/Ostrel/daemon/config.yml"})
    EXPECT_NE(plist.find(path(inside)), std::string::npos) << inside << "\n" << plist;
  EXPECT_FALSE(stagingLeft());

  // The socket named by OSTREL_SOCK wins, and the daemon there is up to date.
  setenv("OSTREL_ROOT", root.c_str(), 1);
  // OSTREL_SOCK overrides the socket path from the root; the running daemon is then found up to
  // date and no new prompt follows.
  setenv("OSTREL_SOCK", path("var/run/ostrel.sock").c_str(), 1);
  InstallLayout again = InstallLayout::standard();
  unsetenv("OSTREL_ROOT");
  unsetenv("OSTREL_SOCK");
  ASSERT_EQ(again.socketPath, path("var/run/ostrel.sock"));
  again.resourcesDir = path("app");
  layout = again;
  ASSERT_TRUE(installer().ensureInstalled());
  EXPECT_EQ(prompts(), 1u);
}
