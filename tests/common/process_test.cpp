/*
 * Tests running a program without a shell. runProcess gathers output as the chosen mode says and
 * reports the exit status, start failures, the time limit, the output limit and cancellation.
 * Child gives lower-level spawn, signal and wait. Within a test one result is reassigned from run
 * to run, and each check reads only the last run's fields.
 */
#include "common/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CollectsOutputAndStatus) {
  // With no options given, both streams land in out, as the two finds show.
  auto r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started());
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exitCode(), 3);
  EXPECT_EQ(r.failureText(), "exit status 3");
  EXPECT_NE(r.out.find("out"), std::string::npos);
  EXPECT_NE(r.out.find("err"), std::string::npos);

  RunOptions sep;
  sep.output = OutputMode::Separate;
  r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2"}, sep);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  RunOptions only;
  only.output = OutputMode::StdoutOnly;
  // StdoutOnly drops what goes to stderr rather than keeping it apart.
  r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2"}, only);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  // Each argument reaches the program as one argv entry, so $(), ; and * come out as typed.
  auto r = runProcess("/bin/echo", {"$(id)", "a;b", "*"});
  EXPECT_EQ(r.out, "$(id) a;b *\n");
}

TEST(RunProcess, ReportsAProgramThatDoesNotStart) {
  // A bare name is looked up on PATH and a path is run as given; the two failures read
  // differently.
  auto r = runProcess("no-such-program-ostrel", {});
  EXPECT_FALSE(r.started());
  EXPECT_EQ(r.startError, "exec: \"no-such-program-ostrel\": executable file not found in $PATH");
  r = runProcess("/nonexistent/prog", {});
  EXPECT_EQ(r.startError, "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  RunOptions o;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the shell's output open, so ending well under its 30 s shows it was
  // killed along with the shell.
  auto r = runProcess("/bin/sh", {"-c", "sleep 30 & sleep 30"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.failureText(), "timed out after 200ms");
}

// A child that writes without end is killed at the limit, with what was
// kept; one that stays within it is not touched. The time limit only ends
// the run should the output limit fail.
TEST(RunProcess, OutputBeyondTheLimitKillsTheChild) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    OutputMode mode;
    size_t limit;
    bool cut;
    std::string out, err;
  } cases[] = {
      {"endless stdout", "/usr/bin/yes", {}, OutputMode::Combined, 64 << 10, true, "", ""},
      {"endless stdout, streams apart", "/usr/bin/yes", {"e"}, OutputMode::Separate, 1 << 20, true, "", ""},
      {"endless stderr", "/bin/sh", {"-c", "exec yes >&2"}, OutputMode::Separate, 1000, true, "", ""},
      {"endless stdout, the default limit", "/usr/bin/yes", {}, OutputMode::StdoutOnly, kDefaultOutputLimit, true, "", ""},
      {"exactly the limit", "/usr/bin/printf", {"hello"}, OutputMode::Combined, 5, false, "hello", ""},
      {"one byte more", "/usr/bin/printf", {"hello"}, OutputMode::Combined, 4, true, "hell", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.output = c.mode;
    o.timeout = 20s;
    // The default case leaves outputLimit unset, so the default limit itself is what gets
    // exercised.
    if (c.limit != kDefaultOutputLimit) o.outputLimit = c.limit;
    auto start = std::chrono::steady_clock::now();
    auto r = runProcess(c.program, c.args, o);
    // The 20 s time limit is only a backstop: finishing under 10 s with timedOut false shows the
    // output limit ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.outputCut, c.cut);
    EXPECT_EQ(r.success(), !c.cut);
    if (c.cut) {
      EXPECT_EQ(r.failureText(), "signal: killed (output beyond " + std::to_string(c.limit) + " bytes)");
      // Exactly limit bytes are kept across both streams, e.g. 4 of hello's 5 bytes as hell.
      EXPECT_EQ(r.out.size() + r.err.size(), c.limit);
    }
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(RunProcess, StopTokenCancels) {
  std::stop_source stop;
  RunOptions o;
  o.stop = stop.get_token();
  std::thread t([&] {
    // The stop comes while sleep 30 runs, so only cancellation can end the run this early.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = runProcess("/bin/sleep", {"30"}, o);
  t.join();
  EXPECT_TRUE(r.cancelled);
}

TEST(RunProcess, InputAndEnvironment) {
  RunOptions o;
  o.input = "hello";
  auto r = runProcess("/bin/cat", {}, o);
  EXPECT_EQ(r.out, "hello");

  Environment env = {"A=first", "A=second", "B=b"};
  // setEnv drops every A= entry, both duplicates here, and appends the new one at the end, which
  // is why B=b now comes first.
  setEnv(env, "A", "third");
  EXPECT_EQ(env, (Environment{"B=b", "A=third"}));
  RunOptions e;
  e.environment = env;
  // The shell sees the list as its environment, so $A$B expands to thirdb.
  r = runProcess("/bin/sh", {"-c", "echo $A$B"}, e);
  EXPECT_EQ(r.out, "thirdb\n");
}

TEST(Child, SignalAfterReapIsRefused) {
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Null;
  auto c = Child::spawn("/bin/sleep", {"30"}, o);
  ASSERT_TRUE(c);
  // A live child takes the signal; once wait has reaped it, a further signal returns false and a
  // second wait returns the kept status.
  EXPECT_TRUE(c->signal(SIGTERM));
  int st = c->wait();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(describeWaitStatus(st), "signal: terminated");
  EXPECT_FALSE(c->signal(SIGTERM));
  EXPECT_EQ(c->wait(), st);  // reaped once, the status kept
}

}  // namespace
}  // namespace ostrel
