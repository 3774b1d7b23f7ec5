#include "app/proxy/process_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/proxy/socks_self_test.h"
#include "vadro_fixtures.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::TempDir;
using ostrel::testing::writeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A tool table whose named tool is replaced by a script (or, for a body of
// nullopt, by a folder, which no system can run).
class FakeTools {
 public:
  // dir_ is declared before table_, so the temporary folder exists when table_ is built from its
  // path.
  FakeTools(const std::string& name, std::optional<std::string> body) : table_(OSTREL_STANDIN_DIR, dir_.path()) {
    if (body) writeScript(dir_ / name, *body);
    else (void)mkdirAll(dir_ / name, 0755);
  }
  const platform::ToolTable& table() const { return table_; }

 private:
  TempDir dir_;
  platform::ToolTable table_;
};

TEST(ProcessUtilsTest, ListenersOfAFreeAndABusyPort) {
  testing::EngineSandbox box;
  // A free port yields no pids and the snapshot "(none)".
  EXPECT_TRUE(listenerPids(box.port()).empty());
  EXPECT_EQ(SocksLifecycleSelfTest::listenerSnapshot(box.port()), "(none)");

  Child engine = box.startLeftover(false);
  EXPECT_THAT(listenerPids(box.port()), ElementsAre(engine.pid()));
  std::string snapshot = SocksLifecycleSelfTest::listenerSnapshot(box.port());
  EXPECT_THAT(snapshot, HasSubstr("COMMAND"));
  EXPECT_THAT(snapshot, HasSubstr(" | vadro "));  // lsof's two lines on one
  EXPECT_THAT(snapshot, HasSubstr("127.0.0.1:" + std::to_string(box.port()) + " (LISTEN)"));
  // The snapshot joins lsof's lines with " | ", so it never holds a newline.
  EXPECT_EQ(snapshot.find('\n'), std::string::npos);
}

TEST(ProcessUtilsTest, LsofOutputIsReadStrictly) {
  FakeTools numbers("lsof", "printf '123\\nabc\\n+45\\n-7\\n99999999999\\n 8 \\n\\n+-3\\n12x\\n123\\n'\n");
  // Only whole signed decimal int32 values survive, trimmed of spaces and kept in order with
  // duplicates. So 123, +45, -7, " 8 " and 123 remain, while abc, 99999999999, the blank line, +-3
  // and 12x are dropped.
  EXPECT_THAT(listenerPids(1, numbers.table()), ElementsAre(123, 45, -7, 8, 123));
  FakeTools failing("lsof", "echo 123; exit 1\n");
  // A non-zero exit discards lsof's output, even a valid number.
  EXPECT_TRUE(listenerPids(1, failing.table()).empty());
  FakeTools missing("lsof", std::nullopt);
  EXPECT_TRUE(listenerPids(1, missing.table()).empty());
  EXPECT_EQ(SocksLifecycleSelfTest::listenerSnapshot(1, missing.table()), "(lsof failed)");
  // The snapshot reads lsof's listing whatever its status.
  FakeTools listing("lsof", "printf 'COMMAND PID\\nvadro 7\\n\\n'; exit 1\n");
  // The trailing blank line is dropped from the joined listing.
  EXPECT_EQ(SocksLifecycleSelfTest::listenerSnapshot(1, listing.table()), "COMMAND PID | vadro 7");
}

TEST(ProcessUtilsTest, ProcessArgsAndWhich) {
  testing::EngineSandbox box;
  Child engine = box.startLeftover(false);
  std::string args = processArgs(engine.pid());
  EXPECT_THAT(args, HasSubstr(testing::standinVadro() + " socks -c "));
  EXPECT_TRUE(isEngineCommandLine(args));
  EXPECT_FALSE(isEngineCommandLine("/usr/bin/microsocks -p 1"));
  // The engine match ignores case and does not require the engine to be on the PATH.
  EXPECT_TRUE(isEngineCommandLine("/opt/VADRO --http2"));
  engine.signal(SIGKILL);
  engine.wait();
  // Once the child is reaped its command line reads as empty.
  EXPECT_EQ(processArgs(engine.pid()), "");

  auto sh = which("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;
  EXPECT_EQ(which("no-such-program-anywhere"), std::nullopt);
  FakeTools blank("which", "echo '  '\n");
  // Output of only whitespace counts as not found.
  EXPECT_EQ(which("sh", blank.table()), std::nullopt);
}

TEST(ProcessUtilsTest, TerminatePidEndsEnginesOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> switches;
    bool killed;  // needed SIGKILL, after 20 checks
  };
  const Case cases[] = {
      {"ends on SIGTERM", {}, false},
      {"ignores SIGTERM", {{"VADRO_STANDIN_IGNORE_TERM", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineSandbox box;
    Child engine = box.startLeftover(false, c.switches);
    auto t0 = Clock::now();
    terminatePid(engine.pid());
    auto took = Clock::now() - t0;
    auto status = engine.tryWait();
    ASSERT_TRUE(status.has_value());  // gone when terminatePid returns
    EXPECT_EQ(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL, c.killed);
    if (c.killed) {
      // A killed engine takes at least a second, so terminatePid waits for SIGTERM to work before
      // it sends SIGKILL.
      EXPECT_GE(took, 1000ms);
    }
  }

  // Not an engine: left alone.
  testing::Microsocks foreign;
  ASSERT_TRUE(foreign.ready());
  // Every listener on microsocks' port is passed in, but its command line is not an engine's, so
  // it keeps accepting connections.
  for (int32_t pid : listenerPids(foreign.port())) terminatePid(pid);
  EXPECT_TRUE(testing::connectLoopback(foreign.port()));

  // Gone already: returns at once.
  testing::EngineSandbox box;
  Child gone = box.startLeftover(false);
  int32_t pid = gone.pid();
  gone.signal(SIGKILL);
  gone.wait();
  auto t0 = Clock::now();
  // The pid is already reaped, so terminatePid must return well before any SIGTERM grace period.
  terminatePid(pid);
  EXPECT_LT(Clock::now() - t0, 500ms);
}

// An engine run by another account, or one that acts as another account, is
// left running, with a line that says why; this account's own is ended.
TEST(ProcessUtilsTest, AnotherAccountsEngineIsNeverEnded) {
  // Switching to nobody with setpriv needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  const std::string uid = std::to_string(nobody->pw_uid);
  struct Case {
    std::vector<std::string> setpriv;
    std::string why;
  };
  // Real uid nobody reports have=nobody's uid. An effective uid of nobody alone reports have=0
  // plus euid, so both ids are checked.
  const Case cases[] = {
      {{"--reuid=nobody", "--regid=nogroup", "--clear-groups"}, "owner mismatch (want=0 have=" + uid + ")"},
      {{"--euid=nobody"}, "owner mismatch (want=0 have=0 euid=" + uid + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::EngineSandbox box;
    Child foreign = box.startLeftoverAs(c.setpriv);
    ASSERT_THAT(listenerPids(box.port()), ElementsAre(foreign.pid()));
    ::testing::internal::CaptureStderr();
    terminatePid(foreign.pid());
    clearEnginePort(box.port(), 100ms);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(foreign.tryWait().has_value()) << "ended";
    EXPECT_TRUE(testing::connectLoopback(box.port()));
    const std::string line = "[vadro] skip terminate pid=" + std::to_string(foreign.pid()) + ": " + c.why + "\n";
    // The same skip line appears twice, once from terminatePid and once from clearEnginePort's
    // attempt on the listener.
    EXPECT_EQ(said, line + line);
  }
}

TEST(ProcessUtilsTest, NeverThisProcessNorAGroup) {
  // ps claims every process is an engine; our own pid still gets no signal.
  FakeTools liar("ps", "echo '/usr/local/bin/vadro socks'\n");
  terminatePid(::getpid(), liar.table());
  SUCCEED();  // still here
  // 0 and negative ids name process groups: never opened, never signalled.
  EXPECT_EQ(ProcessHandle::open(0), std::nullopt);
  EXPECT_EQ(ProcessHandle::open(-1), std::nullopt);
  EXPECT_EQ(ProcessHandle::open(-::getpid()), std::nullopt);
}

TEST(ProcessUtilsTest, ProcessHandleSeesTheExitOfItsOwnProcess) {
  testing::EngineSandbox box;
  Child engine = box.startLeftover(false);
  auto handle = ProcessHandle::open(engine.pid());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->alive());
  EXPECT_FALSE(handle->waitExit(50ms));
  engine.signal(SIGTERM);
  // waitExit reports exit while the child is still unreaped.
  EXPECT_TRUE(handle->waitExit(2s));  // a zombie counts as gone
  EXPECT_FALSE(handle->alive());
  engine.wait();
  // After the reap, signal(0) fails, because the handle tracks that process and not the pid
  // number.
  EXPECT_FALSE(handle->signal(0));  // even if the pid were taken again
}

TEST(ProcessUtilsTest, WaitUntilPortFree) {
  testing::EngineSandbox box;
  // Free: one look. A time-out of zero: none.
  std::string runs = box.path("lsof-runs");
  // Each lsof run appends a line to runs, and exit 1 reports no listeners. One wait means one run;
  // a zero time-out means none.
  FakeTools counting("lsof", "echo run >> '" + runs + "'; exit 1\n");
  waitUntilPortFree(box.port(), 3s, counting.table());
  EXPECT_EQ(readFile(runs).valueOr(""), "run\n");
  waitUntilPortFree(box.port(), 0ms, counting.table());
  EXPECT_EQ(readFile(runs).valueOr(""), "run\n");

  Child engine = box.startLeftover(false, {{"VADRO_STANDIN_IGNORE_TERM", "1"}});
  auto t0 = Clock::now();
  // The wait sends no signal, so an engine that ignores SIGTERM holds the port for the whole
  // 400ms.
  waitUntilPortFree(box.port(), 400ms);
  EXPECT_GE(Clock::now() - t0, 400ms);
  EXPECT_FALSE(listenerPids(box.port()).empty());

  // clearEnginePort does end the engine, which here needs SIGKILL, within 1500ms.
  clearEnginePort(box.port(), 1500ms);
  EXPECT_TRUE(listenerPids(box.port()).empty());
  EXPECT_TRUE(engine.tryWait().has_value());
}

}  // namespace
}  // namespace ostrel::app
