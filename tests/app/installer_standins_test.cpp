// The osascript and launchctl stand-ins the installer runs on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/services/daemon_installer.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

// launchd's throttle on this stand-in machine, shortened.
constexpr std::chrono::milliseconds kThrottle = 200ms;
// Extra dictionary keys for writePlist that make the job KeepAlive.
const char* const kKeepAlive = "  <key>KeepAlive</key>\n  <true/>\n";
// A job's program that says when it started: its pid and the kernel's start
// time in clock ticks.
const char* const kSaysItsStart = "echo started $$ $(cut -d' ' -f22 /proc/$$/stat)";

class Standins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // The pid in the name keeps concurrent test runs apart; mkdtemp replaces the Xs in place.
    std::string tmpl = "/tmp/ostrel-standins-" + std::to_string(getpid()) + "-XXXXXX";
    root = mkdtemp(tmpl.data());
    ASSERT_TRUE(mkdirAll(root + "/sim", 0755));
    env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", root + "/sim");
    setEnv(env, "OSTREL_LAUNCHD_THROTTLE_MS", std::to_string(kThrottle.count()));
  }
  void TearDown() override {
    (void)tool("launchctl", {"bootout", "system/com.example.job"});
    // Reaps every exited child or adopted orphan, without blocking on those still running.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::filesystem::remove_all(root);
  }

  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 OutputMode mode = OutputMode::Combined, std::chrono::milliseconds limit = 20s) {
    RunOptions o;
    o.environment = env;
    o.output = mode;
    o.timeout = limit;
    return runProcess(std::string(OSTREL_STANDIN_DIR) + "/" + name, args, o);
  }

  // extra: more keys of the dict, as XML.
  std::string writePlist(const std::string& label, const std::vector<std::string>& args,
                         const std::string& extra = "") {
    // label, args and extra go into the XML unescaped, so a test can put a NUL or any other byte
    // into the job. Both output streams go to root/job.log, which every job of a test shares.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>" +
        label + "</string>\n  <key>ProgramArguments</key>\n  <array>\n";
    for (const auto& a : args) xml += "    <string>" + a + "</string>\n";
    xml += "  </array>\n  <key>RunAtLoad</key>\n  <true/>\n  <key>StandardOutPath</key>\n  <string>" + root +
           "/job.log</string>\n  <key>StandardErrorPath</key>\n  <string>" + root +
           "/job.log</string>\n" + extra + "</dict>\n</plist>";
    // Each call gets a fresh numbered name, so two plists with one label don't overwrite each
    // other.
    std::string path = root + "/job" + std::to_string(++plists_) + ".plist";
    EXPECT_TRUE(writeFileAtomic(path, xml, 0644));
    return path;
  }

  pid_t jobPid(const char* which = "pid") const {
    auto j = nlohmann::json::parse(readFile(root + "/sim/launchctl.com.example.job.job").valueOr("{}"), nullptr, false);
    return j.is_object() ? j.value(which, 0) : 0;
  }
  pid_t keeperPid() const { return jobPid("keeper"); }

  struct Start {
    pid_t pid;
    long long ms;  // since boot
  };
  // The starts that kSaysItsStart wrote to the job's log.
  std::vector<Start> starts() const {
    // Clock ticks per second. Field 22 of /proc/<pid>/stat is the start time in ticks since boot,
    // so at 100 ticks per second, 12,345 ticks become 123,450 ms, exact only to one tick.
    static const long long tick = sysconf(_SC_CLK_TCK);
    std::vector<Start> out;
    for (const auto& line : splitLines(readFile(root + "/job.log").valueOr(""))) {
      auto f = fields(line);
      // Only lines with kSaysItsStart's three fields count; a plain "started <pid>" line from
      // another script has two fields and is skipped.
      if (f.size() == 3 && f[0] == "started")
        out.push_back({pid_t(parseInt(f[1]).value_or(0)), parseInt(f[2]).value_or(0) * 1000 / tick});
    }
    return out;
  }
  // Waits (bounded, well under the throttle of a test that sets it long)
  // until the program has started n times.
  bool startedTimes(size_t n) const {
    // At most 300 waits of 10 ms, that is 3 s.
    for (int i = 0; i < 300 && starts().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return starts().size() >= n;
  }

  static bool alive(pid_t pid) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // A reaped process has no stat file. One that has exited but isn't reaped yet shows state Z
    // right after the closing parenthesis of its name, and it counts as dead too.
    return stat && stat->find(") Z") == std::string::npos;
  }

  // Waits (bounded) until the file holds the text.
  bool eventually(const std::string& file, const std::string& text) const {
    // Rereads the whole file on each try, so text written in pieces is still found.
    return eventually([&] { return readFile(file).valueOr("").find(text) != std::string::npos; });
  }
  static bool eventually(const std::function<bool()>& cond) {
    // At most 200 tries 10 ms apart, about 2 s.
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string root;
  Environment env;
  // Counts writePlist calls, for the file names.
  int plists_ = 0;
};

}  // namespace

TEST_F(Standins, OsascriptRunsOnlyTheAdministratorScriptForm) {
  // Quotes, a double quote and a backslash in the path check that adminPrompt's quoting brings the
  // script path through intact.
  std::string dir = root + "/it's \"odd\"\\dir";
  ASSERT_TRUE(mkdirAll(dir, 0755));
  ASSERT_TRUE(writeFileAtomic(dir + "/install.sh", "echo ran as $(id -u)\n", 0755));
  app::MemorySettingsStore store;
  app::DaemonInstaller installer{app::AppPreferences(store)};
  RunResult ok = tool("osascript", {"-e", installer.adminPrompt(dir + "/install.sh")});
  EXPECT_TRUE(ok.success()) << ok.out;
  EXPECT_EQ(ok.out, "ran as " + std::to_string(getuid()) + "\n");

  ASSERT_TRUE(writeFileAtomic(root + "/fail.sh", "echo partial\necho broken >&2\nexit 3\n", 0755));
  // Separate output lets the error be looked for on stderr alone; it carries the script's stderr
  // and its exit status, 3.
  RunResult failed = tool("osascript", {"-e", installer.adminPrompt(root + "/fail.sh")}, OutputMode::Separate);
  EXPECT_FALSE(failed.success());
  EXPECT_NE(failed.err.find("execution error: broken (3)"), std::string::npos) << failed.err;

  std::string marker = root + "/marker";
  // None of these is the single administrator form: a dialog, a script without privileges, extra
  // commands, command substitution, and concatenation. Each is refused as a syntax error before
  // any part runs, which the absent marker file confirms.
  for (const std::string& script : std::vector<std::string>{
           "display dialog \"hi\"",
           "do shell script \"/bin/bash '" + root + "/fail.sh'\"",
           "do shell script \"/bin/touch " + marker + "\" with administrator privileges",
           "do shell script \"/bin/bash '" + root + "/fail.sh'; /bin/touch " + marker +
               "\" with administrator privileges",
           "do shell script \"/bin/bash $(/bin/touch " + marker + ")\" with administrator privileges",
           "do shell script \"/bin/bash \" & \"x\" with administrator privileges",
       }) {
    RunResult r = tool("osascript", {"-e", script});
    EXPECT_FALSE(r.success()) << script;
    EXPECT_NE(r.out.find("syntax error"), std::string::npos) << script;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A script in another language is refused too.
  EXPECT_FALSE(tool("osascript", {"-l", "JavaScript", "-e", "x"}).success());
}

TEST_F(Standins, LaunchctlStartsStopsAndReapsTheJob) {
  // exec keeps the shell's pid, so the pid the shell prints is the one the state file names for
  // sleep.
  std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", "echo started $$; exec sleep 30"});
  RunResult boot = tool("launchctl", {"bootstrap", "system", plist});
  ASSERT_TRUE(boot.success()) << boot.out;
  pid_t first = jobPid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(eventually(root + "/job.log", "started " + std::to_string(first)));

  // Bootstrapping a label that is already loaded fails with 5.
  RunResult again = tool("launchctl", {"bootstrap", "system", plist});
  EXPECT_EQ(again.exitCode(), 5);
  EXPECT_EQ(trim(again.out), "Bootstrap failed: 5: Input/output error");

  ASSERT_TRUE(tool("launchctl", {"kickstart", "system/com.example.job"}).success());
  EXPECT_EQ(jobPid(), first);  // running: left alone without -k
  // -k kills the running program and starts a new one, so the pid changes and the old program is
  // dead, or a zombie of ours.
  ASSERT_TRUE(tool("launchctl", {"kickstart", "-k", "system/com.example.job"}).success());
  pid_t second = jobPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));

  // Without KeepAlive a program that exits stays down, and so does its job
  // until it is kickstarted.
  pid_t keeper = keeperPid();
  // Waits for the second start's line before the kill, so the line count below sees both starts.
  ASSERT_TRUE(eventually(root + "/job.log", "started " + std::to_string(second)));
  ASSERT_EQ(kill(second, SIGKILL), 0);
  // Three throttles, 600 ms, is time enough for any restart to have shown up.
  std::this_thread::sleep_for(3 * kThrottle);
  EXPECT_FALSE(alive(keeper));
  EXPECT_EQ(jobPid(), second);
  // Two lines: the first program and the second; nothing restarted the killed one.
  EXPECT_EQ(splitLines(readFile(root + "/job.log").valueOr("")).size(), 2u);
  ASSERT_TRUE(tool("launchctl", {"kickstart", "system/com.example.job"}).success());
  pid_t third = jobPid();
  EXPECT_NE(third, second);
  EXPECT_TRUE(alive(third));

  ASSERT_TRUE(tool("launchctl", {"bootout", "system/com.example.job"}).success());
  EXPECT_FALSE(alive(third));
  RunResult gone = tool("launchctl", {"bootout", "system/com.example.job"});
  // Bootout of a job that is no longer loaded fails with 3; kickstart of one fails with 113.
  EXPECT_EQ(gone.exitCode(), 3);
  EXPECT_EQ(trim(gone.out), "Boot-out failed: 3: No such process");
  RunResult kick = tool("launchctl", {"kickstart", "-k", "system/com.example.job"});
  EXPECT_EQ(kick.exitCode(), 113);
}

// KeepAlive: however its program ends, launchd starts it again, but no
// sooner than the throttle after its last start; bootout ends it for good,
// also while a restart is pending.
TEST_F(Standins, LaunchctlStartsAKeepAliveJobAgainNoSoonerThanItsThrottle) {
  struct Case {
    const char* what;
    std::string script;
    bool kill;  // each start, with -9
  };
  const Case cases[] = {
      {"killed", std::string(kSaysItsStart) + "; exec sleep 30", true},
      {"failing at once", std::string(kSaysItsStart) + "; exit 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty log so starts() sees only this case's programs; the case
    // before has already been booted out.
    std::filesystem::remove(root + "/job.log");
    std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", c.script}, kKeepAlive);
    ASSERT_TRUE(tool("launchctl", {"bootstrap", "system", plist}).success());
    // Three starts give two gaps to check against the throttle.
    for (size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(startedTimes(n)) << readFile(root + "/job.log").valueOr("");
      // A failing program ends by itself, so the next start comes without help.
      if (!c.kill) continue;
      // The job names the program that runs now, so that a bootout stops it.
      Start now = starts().back();
      // The state file names the new program only some time after the program prints its start, so
      // this waits before killing it.
      EXPECT_TRUE(eventually([&] { return jobPid() == now.pid; })) << jobPid() << " " << now.pid;
      EXPECT_TRUE(alive(now.pid));
      ASSERT_EQ(kill(now.pid, SIGKILL), 0);
    }
    // Each gap must be at least the 200 ms throttle less 10 ms, because start times are rounded to
    // whole clock ticks.
    std::vector<Start> s = starts();
    for (size_t i = 1; i < s.size(); ++i)  // within the kernel's clock tick
      EXPECT_GE(s[i].ms - s[i - 1].ms, kThrottle.count() - 10) << "start " << i;

    // Read before bootout, which must end the keeper as well and so cancel a restart still waiting
    // out the throttle.
    pid_t keeper = keeperPid();
    ASSERT_TRUE(tool("launchctl", {"bootout", "system/com.example.job"}).success());
    EXPECT_FALSE(alive(keeper));
    size_t before = starts().size();
    // Two throttles, 400 ms, without a new start show that no restart was left pending.
    std::this_thread::sleep_for(2 * kThrottle);
    EXPECT_EQ(starts().size(), before);
    for (const Start& start : starts()) EXPECT_FALSE(alive(start.pid));
  }
}

// kickstart starts a kept-alive job that waits for its throttle at once;
// kickstart -k ends the running program and starts it again at once. Each
// time the old keeper is gone, so that nothing else starts the program too.
TEST_F(Standins, LaunchctlKickstartsAKeepAliveJobAtOnce) {
  setEnv(env, "OSTREL_LAUNCHD_THROTTLE_MS", "10000");  // launchd's own: never reached here
  std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", std::string(kSaysItsStart) + "; exec sleep 30"},
                                 kKeepAlive);
  ASSERT_TRUE(tool("launchctl", {"bootstrap", "system", plist}).success());
  ASSERT_TRUE(startedTimes(1));
  // A plain kickstart for a program that has exited, then kickstart -k for one that is running.
  const std::vector<std::string> commands[] = {{"kickstart", "system/com.example.job"},
                                               {"kickstart", "-k", "system/com.example.job"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(join(commands[i], " "));
    pid_t program = jobPid(), keeper = keeperPid();
    if (i == 0) {  // exited: its restart waits for the throttle
      // Killing the program leaves its restart waiting for the 10 s throttle; the loop waits, at
      // most 2 s, until the program is dead.
      ASSERT_EQ(kill(program, SIGKILL), 0);
      for (int t = 0; t < 200 && alive(program); ++t) std::this_thread::sleep_for(10ms);
    }
    // With a 10 s throttle, any start seen within startedTimes' 3 s can only come from this
    // command.
    ASSERT_TRUE(tool("launchctl", commands[i]).success());
    EXPECT_FALSE(alive(keeper));
    EXPECT_FALSE(alive(program));
    // One start from bootstrap, plus one for each command so far.
    ASSERT_TRUE(startedTimes(i + 2));
    EXPECT_EQ(starts().back().pid, jobPid());
    EXPECT_TRUE(alive(jobPid()));
  }
  pid_t running = jobPid();
  // Without -k, a running program is left as it is.
  ASSERT_TRUE(tool("launchctl", {"kickstart", "system/com.example.job"}).success());
  EXPECT_EQ(jobPid(), running);
  ASSERT_TRUE(tool("launchctl", {"bootout", "system/com.example.job"}).success());
  EXPECT_FALSE(alive(running));
}

// As under launchd, a job runs in launchd's environment whoever starts it:
// the plist's variables over the domain's (setenv) over the stand-in
// machine's own, in the root folder; the caller's are not passed on.
TEST_F(Standins, LaunchctlJobsGetLaunchdsEnvironmentNotTheCallers) {
  // Prints the working folder and every variable on one line, sorted, with newlines turned to
  // spaces, so each entry reads as " NAME=value ".
  const std::string script = "echo \"env: [$(pwd)] $(env | sort | tr '\\n' ' ')\"; exec sleep 30";
  std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", script},
                                 "  <key>EnvironmentVariables</key>\n  <dict>\n"
                                 "    <key>FROM_PLIST</key>\n    <string>plist</string>\n"
                                 "    <key>IN_BOTH</key>\n    <string>the plist's</string>\n  </dict>\n");
  ASSERT_TRUE(tool("launchctl", {"setenv", "FROM_DOMAIN", "domain"}).success());
  ASSERT_TRUE(tool("launchctl", {"setenv", "IN_BOTH", "the domain's"}).success());
  // A name holding '=' is refused with usage status 64.
  EXPECT_EQ(tool("launchctl", {"setenv", "A=B", "x"}).exitCode(), 64);
  // The caller's variables differ between bootstrap and kickstart, and OSTREL_STANDIN_DIR is
  // changed as well, yet the job must see neither change.
  setEnv(env, "FROM_CALLER", "bootstrap");
  ASSERT_TRUE(tool("launchctl", {"bootstrap", "system", plist}).success());
  ASSERT_TRUE(eventually(root + "/job.log", "env: "));
  setEnv(env, "FROM_CALLER", "kickstart");
  setEnv(env, "OSTREL_STANDIN_DIR", root);
  ASSERT_TRUE(tool("launchctl", {"kickstart", "-k", "system/com.example.job"}).success());
  std::vector<std::string> lines;
  // Rereads the log until both starts, from bootstrap and from kickstart -k, have printed their
  // line, waiting at most about 2 s.
  for (int i = 0; i < 200 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    lines.clear();
    for (const auto& line : splitLines(readFile(root + "/job.log").valueOr("")))
      if (line.starts_with("env: ")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);  // the same whoever started it
  // The spaces around each expected entry match it whole, so IN_BOTH must carry exactly the
  // plist's value, not the domain's.
  for (const std::string& entry :
       {std::string("[/] "), std::string(" FROM_PLIST=plist "), std::string(" FROM_DOMAIN=domain "),
        std::string(" IN_BOTH=the plist's "), " OSTREL_SIM_DIR=" + root + "/sim ",
        std::string(" OSTREL_STANDIN_DIR=") + OSTREL_STANDIN_DIR + " ",
        std::string(" PATH=/usr/bin:/bin:/usr/sbin:/sbin ")})
    EXPECT_NE(lines[0].find(entry), std::string::npos) << entry << "\n" << lines[0];
  EXPECT_EQ(lines[0].find("FROM_CALLER"), std::string::npos) << lines[0];
}

TEST_F(Standins, LaunchctlRefusesBadJobsAndTargets) {
  // Cut off inside a key, so it is not a property list.
  ASSERT_TRUE(writeFileAtomic(root + "/broken.plist", "<plist><dict><key>Label", 0644));
  EXPECT_EQ(tool("launchctl", {"bootstrap", "system", root + "/broken.plist"}).exitCode(), 5);
  // A program named without a path is refused, and so are a label that would leave the state
  // folder and a variable whose value is not a string.
  std::string relative = writePlist("com.example.rel", {"sleep", "30"});
  EXPECT_EQ(tool("launchctl", {"bootstrap", "system", relative}).exitCode(), 5);
  std::string escaping = writePlist("../../escape", {"/bin/sleep", "30"});
  std::string oddVariables = writePlist("com.example.env", {"/bin/sleep", "30"},
                                        "  <key>EnvironmentVariables</key>\n  <dict>\n    <key>N</key>\n"
                                        "    <integer>1</integer>\n  </dict>\n");
  EXPECT_EQ(tool("launchctl", {"bootstrap", "system", oddVariables}).exitCode(), 5);
  EXPECT_EQ(tool("launchctl", {"bootstrap", "system", escaping}).exitCode(), 5);
  // Targets of any length, each answered as its form says.
  const std::string longLabel(100'000, 'a');
  const std::pair<std::string, int> targets[] = {
      {"system/../x", 64},          {"gui/501/com.example.job", 64}, {"system/", 64},
      {"system/.", 64},             {"system/..", 64},               {"system/a b", 64},
      {"system", 64},               {"System/com.example.job", 64},  {"system/" + longLabel, 3},
      {"system/" + longLabel + "/", 64},
  };
  for (const auto& [target, status] : targets) {
    RunResult r = tool("launchctl", {"bootout", target});
    EXPECT_EQ(r.exitCode(), status) << target.substr(0, 40) << ": " << r.failureText();
  }
  // load is not served.
  EXPECT_EQ(tool("launchctl", {"load", "x"}).exitCode(), 64);
  // The escaping label left no state file outside the sim folder.
  EXPECT_FALSE(std::filesystem::exists(root + "/escape.job"));
}

// A job's property list is read within bounds before the parser, which
// recurses once per level, sees it: what no job holds is refused as any bad
// job is, at once.
TEST_F(Standins, LaunchctlRefusesPlistsBeyondAnyRealJob) {
  // At 15 bytes a level, 200,000 levels come to 3,000,000 bytes, over the 1,048,576-byte limit;
  // 200 levels stay under the size limit and fail on depth instead.
  auto nested = [](size_t levels) {
    std::string xml = "  <key>Deep</key>\n  ";
    for (size_t i = 0; i < levels; ++i) xml += "<array>";
    for (size_t i = 0; i < levels; ++i) xml += "</array>";
    return xml + "\n";
  };
  const std::vector<std::string> job = {"/bin/sleep", "30"};
  const std::string fifo = root + "/fifo.plist";
  const std::string zero = root + "/zero.plist";
  // Opening a FIFO with no writer blocks, and /dev/zero never ends. Both are refused as not
  // regular files, and the 5 s limit bounds the run in case either is read.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string deep = writePlist("com.example.job", job, nested(200));
  const struct {
    const char* what;
    std::string plist;
    std::string says;
  } cases[] = {
      {"200 levels", deep, deep + ": not a property list"},
      {"200,000 levels", writePlist("com.example.job", job, nested(200'000)), "larger than 1048576 bytes"},
      {"a FIFO", fifo, fifo + ": not a regular file"},
      {"a link to a device", zero, zero + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = tool("launchctl", {"bootstrap", "system", c.plist}, OutputMode::Combined, 5s);
    EXPECT_EQ(r.exitCode(), 5) << r.failureText();
    EXPECT_NE(r.out.find(c.says + "\nBootstrap failed: 5: Input/output error\n"), std::string::npos) << r.out;
  }
  // None of these cases left a job behind.
  EXPECT_EQ(jobPid(), 0);
  // 90 levels still loads.
  RunResult real = tool("launchctl", {"bootstrap", "system", writePlist("com.example.job", job, nested(90))});
  EXPECT_TRUE(real.success()) << real.out;
}

// No property list holds a NUL byte: wherever one stands, the job is refused
// with that reason, never cut short there (a name) nor aborted on (a text).
TEST_F(Standins, LaunchctlRefusesAJobWithANulByte) {
  using namespace std::string_literals;
  const std::vector<std::string> job = {"/bin/sleep", "30"};
  // Builds an EnvironmentVariables dictionary of one name and one value, spliced into the XML
  // unescaped.
  auto variables = [](const std::string& name, const std::string& value) {
    return "  <key>EnvironmentVariables</key>\n  <dict>\n    <key>" + name + "</key>\n    <string>" + value +
           "</string>\n  </dict>\n";
  };
  const struct {
    const char* what;
    std::string plist;
  } cases[] = {
      {"in the label", writePlist("com.example.job\0x"s, job)},
      {"in an argument", writePlist("com.example.job", {"/bin/sleep\0x"s, "30"})},
      {"in a variable's name", writePlist("com.example.job", job, variables("CUT\0x"s, "v"))},
      {"in a variable's value", writePlist("com.example.job", job, variables("V", "cut\0x"s))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = tool("launchctl", {"bootstrap", "system", c.plist}, OutputMode::Combined, 5s);
    EXPECT_EQ(r.exitCode(), 5) << r.failureText();
    // The output is exactly the one reason followed by the bootstrap failure, so no other error
    // came first.
    EXPECT_EQ(r.out, c.plist + ": holds a NUL byte: not a property list\nBootstrap failed: 5: Input/output error\n");
    // No keeper is recorded, so nothing was started.
    EXPECT_EQ(jobPid("keeper"), 0);
  }
}

// Arguments are bytes. Each stand-in logs those that are not UTF-8 as U+FFFD
// and answers as it would any other argument of that form.
TEST_F(Standins, ArgumentsThatAreNotUtf8AreLoggedAndServed) {
  // The expected -getwebproxy line shows each of these two bytes both logged and answered as
  // U+FFFD.
  const std::string odd = "caf\xe9\xff";
  ASSERT_TRUE(writeFileAtomic(root + "/" + odd + ".sh", "echo ran\n", 0755));
  app::MemorySettingsStore store;
  app::DaemonInstaller installer{app::AppPreferences(store)};
  std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", "exit 0"});
  std::string oddPlist = root + "/" + odd + ".plist";
  // Renamed so that the plist's own path holds the odd bytes.
  ASSERT_EQ(rename(plist.c_str(), oddPlist.c_str()), 0);
  std::string bundle = root + "/" + odd + ".app";
  ASSERT_TRUE(mkdirAll(bundle + "/Contents/MacOS", 0755));
  // The bundle's executable also carries the odd bytes in its name.
  ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/MacOS/" + odd, "#!/bin/sh\nexit 0\n", 0755));

  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string output;  // a line of it
  };
  const Case cases[] = {
      {"osascript", {"-e", installer.adminPrompt(root + "/" + odd + ".sh")}, 0, "ran"},
      {"launchctl", {"bootstrap", "system", oddPlist}, 0, ""},
      {"launchctl", {"bootout", "system/com.example." + odd}, 64, "Usage: launchctl bootout <service-target>"},
      {"scutil", {"--dns", odd}, 1, "usage: scutil --dns"},
      {"networksetup", {"-setwebproxy", "Wi-Fi", odd + ".example", "8080"}, 0, ""},
      {"networksetup", {"-getwebproxy", "Wi-Fi"}, 0, "Server: caf\uFFFD\uFFFD.example"},
      {"networksetup", {"-getdnsservers", odd}, 4, "** Error: The parameters were not valid."},
      {"route", {"-n", "add", "-net", "10.9.0.0/16", "10.0.0." + odd}, 68, "route: bad address: 10.0.0." + odd},
      {"open", {"-na", bundle, "--args", odd}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + join(c.args, " "));
    RunResult r = tool(c.tool, c.args);
    EXPECT_EQ(r.exitCode(), c.status) << r.failureText() << ": " << r.out;
    if (!c.output.empty()) {
      EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    }
    auto lines = splitLines(trim(readFile(root + "/sim/" + c.tool + ".log").valueOr("")));
    ASSERT_FALSE(lines.empty());
    auto logged = nlohmann::json::parse(lines.back(), nullptr, false);
    std::vector<std::string> expected;
    for (const auto& a : c.args) expected.push_back(toValidUtf8(a));
    EXPECT_EQ(logged, nlohmann::json(expected));
  }
  // Ends the job that the launchctl bootstrap case loaded under its plist's label.
  EXPECT_EQ(tool("launchctl", {"bootout", "system/com.example.job"}).exitCode(), 0);
}

TEST_F(Standins, LaunchctlSignalsNoStrangerWhosePidWasReused) {
  std::string plist = writePlist("com.example.job", {"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(tool("launchctl", {"bootstrap", "system", plist}).success());
  // A state file that names a live process of ours with a different start
  // time: the stand-in must leave it alone.
  pid_t stranger = fork();
  if (stranger == 0) {
    pause();
    _exit(0);
  }
  nlohmann::json state{
      {"plist", plist}, {"keeper", stranger}, {"keeper_start", 1}, {"pid", stranger}, {"pid_start", 1}};
  ASSERT_TRUE(writeFileAtomic(root + "/sim/launchctl.com.example.job.job", state.dump(), 0644));
  // Bootout succeeds, and the stranger stays alive.
  EXPECT_TRUE(tool("launchctl", {"bootout", "system/com.example.job"}).success());
  EXPECT_TRUE(alive(stranger));
  // Ends and reaps the child here, since nothing else will.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}
