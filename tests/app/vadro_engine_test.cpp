/*
 * These tests check VadroEngine, which prepares a config (by copying the user's own file or by
 * running vadro register), launches vadro as a loopback SOCKS listener, waits for a readiness line
 * and a listening port, and stops or adopts processes on that port. Failures come back as
 * VadroError values: kindOf recovers the kind, and message gives the user-facing text, which the
 * tests compare exactly. Each run uses an EngineSandbox that supplies the port, work dir, home,
 * options, log and the vadro the engine runs. That vadro is steered by VADRO_STANDIN_* variables,
 * and the sandbox records each invocation's arguments. TracePeer serves the trace URL with a warp=
 * line. After a start or stop, tests check listenerPids on the port to show that no launched
 * process was left behind.
 */
#include "app/proxy/vadro_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "engine/config/config.h"
#include "vadro_fixtures.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using testing::EngineSandbox;
using testing::TracePeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- texts

TEST(VadroErrorTest, DescriptionsAreTheSystemsTexts) {
  // Each factory's text is pinned in full; registerFailed keeps the tool's output verbatim,
  // trailing newline included.
  struct Case {
    Error error;
    VadroErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {VadroError::launchFailed("fork/exec /x: exec format error"), VadroErrorKind::launchFailed,
       "无法启动 vadro：fork/exec /x: exec format error"},
      {VadroError::exitedEarly("vadro exited early"), VadroErrorKind::exitedEarly, "vadro 提前退出：vadro exited early"},
      {VadroError::masqueTimeout("timeout waiting for MASQUE"), VadroErrorKind::masqueTimeout,
       "WARP 隧道未建立：timeout waiting for MASQUE"},
      {VadroError::socksNotReady(19999), VadroErrorKind::socksNotReady, "SOCKS :19999 未就绪"},
      {VadroError::portInUse(18088), VadroErrorKind::portInUse, "端口 18088 已被占用"},
      {VadroError::registerFailed(-3, "boom\n"), VadroErrorKind::registerFailed, "vadro register 失败 (-3)：boom\n"},
      {VadroError::binaryMissing(), VadroErrorKind::binaryMissing,
       "找不到 vadro。请安装到 ~/.local/bin/vadro，或运行 macos/Scripts/fetch-vadro-macos.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(VadroError::kindOf(c.error), c.kind) << c.text;
  }
  // An Error not built by a VadroError factory has no kind.
  EXPECT_EQ(VadroError::kindOf(Error("other", 2)), std::nullopt);
}

// The output has 150 pairs of two characters each (the toned thumbs-up and e with an acute), 300
// characters in all. The message keeps 140 pairs, 280 characters, cut on a character boundary with
// nothing appended.
TEST(VadroErrorTest, RegisterOutputIsCutAt280UserPerceivedCharacters) {
  // A thumbs-up with a skin tone is two code points and one character.
  std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  std::string output;
  for (int i = 0; i < 150; ++i) output += thumbs + "e\xCC\x81";  // and e + combining acute
  std::string shown;
  for (int i = 0; i < 140; ++i) shown += thumbs + "e\xCC\x81";
  EXPECT_EQ(VadroError::registerFailed(1, output).message(), "vadro register 失败 (1)：" + shown);
}

// The hint is the newest line in recent that reads as a failure (failed, bind, error or permission
// denied, in any case), searched across all of recent and not only the last three. With no such
// line, the last three are joined with " | ". With recent empty, last is used as it is, so ""
// stays "".
TEST(VadroEngineTest, ErrorHintPrefersTheNewestFailureLine) {
  struct Case {
    std::string last;
    std::vector<std::string> recent;
    std::string hint;
  };
  const Case cases[] = {
      {"only last", {}, "only last"},
      {"", {}, ""},
      {"c", {"Dial Failed: x", "bind: taken", "c"}, "bind: taken"},
      {"z", {"ERROR one", "fine", "z"}, "ERROR one"},
      {"d", {"open /dev: Permission Denied", "a", "b", "c", "d"}, "open /dev: Permission Denied"},
      {"d", {"a", "b", "c", "d"}, "b | c | d"},
      {"b", {"a", "b"}, "a | b"},
      {"listen: Address Already In Use", {"listen: Address Already In Use"}, "listen: Address Already In Use"},
  };
  for (const auto& c : cases) EXPECT_EQ(VadroEngine::errorHint(c.last, c.recent), c.hint) << c.hint;
}

// Matching ignores case. "bind:" with its colon, "failed to start socks" and "address already in
// use" count, while "bind failed" and "failed to start tunnel" do not, and an empty hint is false.
TEST(VadroEngineTest, BindFailureWords) {
  for (const char* yes : {"listen tcp :1: bind: address already in use", "Failed To Start SOCKS: x", "BIND: nope",
                          "address already in use"})
    EXPECT_TRUE(VadroEngine::isBindFailureHint(yes)) << yes;
  for (const char* no : {"vadro exited early", "bind failed", "failed to start tunnel", ""})
    EXPECT_FALSE(VadroEngine::isBindFailureHint(no)) << no;
}

// ---------------------------------------------------------------- stand-in runs

std::string portText(const EngineSandbox& box) { return std::to_string(box.port()); }

// The stand-in's switches and what the start then reports.
struct Behaviour {
  const char* name;
  // The switches are set as variables on the sandbox before the start. text takes the sandbox
  // because some messages contain its port.
  std::vector<std::pair<std::string, std::string>> switches;
  VadroErrorKind kind;
  std::function<std::string(const EngineSandbox&)> text;
};
// gtest prints only the behaviour's name for a failing parameter.
void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

// Traced outcomes: a bind line becomes portInUse with the sandbox's port, not the :1 in the line.
// A failure line among others becomes the exit hint. A readiness line without a listener gives
// socksNotReady. A register that exits 0 without writing a file is still registerFailed with code
// 0 and no output.
const Behaviour kBehaviours[] = {
    {"ExitsWithoutOutput", {{"VADRO_STANDIN_EXIT", "1"}}, VadroErrorKind::exitedEarly,
     [](auto&) { return "vadro 提前退出：vadro exited early"; }},
    {"BindFailureLine",
     {{"VADRO_STANDIN_OUTPUT", "listen tcp 127.0.0.1:1: bind: address already in use\n"}, {"VADRO_STANDIN_EXIT", "1"}},
     VadroErrorKind::portInUse, [](auto& b) { return "端口 " + portText(b) + " 已被占用"; }},
    {"FailureAmongOtherLines",
     {{"VADRO_STANDIN_OUTPUT", "starting\nfailed to dial edge: i/o timeout\nretrying\n"}, {"VADRO_STANDIN_EXIT", "2"}},
     VadroErrorKind::exitedEarly, [](auto&) { return "vadro 提前退出：failed to dial edge: i/o timeout"; }},
    {"NoMarker", {{"VADRO_STANDIN_MARKER", ""}}, VadroErrorKind::masqueTimeout,
     [](auto& b) {
       // No line reads as a failure, so the hint joins the last lines the vadro printed before the
       // limit ran out.
       return "WARP 隧道未建立：SOCKS proxy listening on 127.0.0.1:" + portText(b) +
              " | Using HTTP/3 endpoint 162.159.198.1:443";
     }},
    {"NoOutputAtAll", {{"VADRO_STANDIN_MARKER", ""}, {"VADRO_STANDIN_QUIET", "1"}}, VadroErrorKind::masqueTimeout,
     [](auto&) { return "WARP 隧道未建立：timeout waiting for MASQUE"; }},
    {"MarkerSplitOverTwoChunks",
     {{"VADRO_STANDIN_MARKER", ""}, {"VADRO_STANDIN_QUIET", "1"}, {"VADRO_STANDIN_OUTPUT", "Connected to MAS"},
      {"VADRO_STANDIN_OUTPUT2", "QUE server\n"}},
     VadroErrorKind::masqueTimeout, [](auto&) { return "WARP 隧道未建立：Connected to MAS | QUE server"; }},
    {"ReadyButNotAccepting", {{"VADRO_STANDIN_LISTEN", "0"}}, VadroErrorKind::socksNotReady,
     [](auto& b) { return "SOCKS :" + portText(b) + " 未就绪"; }},
    {"RegisterLeavesNoFile", {{"VADRO_STANDIN_REGISTER", "nowrite"}}, VadroErrorKind::registerFailed,
     [](auto&) { return "vadro register 失败 (0)："; }},
    {"RegisterFails", {{"VADRO_STANDIN_OUTPUT", "no network\n"}, {"VADRO_STANDIN_EXIT", "3"}},
     VadroErrorKind::registerFailed, [](auto&) { return "vadro register 失败 (3)：no network\n"; }},
    {"RegisterOutlivesItsLimit", {{"VADRO_STANDIN_REGISTER", "hang"}}, VadroErrorKind::registerFailed,
     [](auto&) { return "vadro register 失败 (9)：vadro register timed out after 300ms"; }},
};

class StandinBehaviourTest : public ::testing::TestWithParam<Behaviour> {};

// Each row's expected kind and message are checked for the sandbox's own port, and afterwards
// nothing may be running or listening.
TEST_P(StandinBehaviourTest, StartFailsWithItsError) {
  const Behaviour& c = GetParam();
  EngineSandbox box;
  for (const auto& [k, v] : c.switches) box.set(k, v);
  // Rows named Register… get no config, so the start must register first; every other row starts
  // from a written config and goes straight to the launch.
  if (!std::string_view(c.name).starts_with("Register")) box.writeConfig();
  auto options = box.options();
  // Long enough for a slow machine to print; only the marker-less runs wait it out.
  options.timing.readinessLimit = c.kind == VadroErrorKind::masqueTimeout ? 2s : 20s;
  // Only the hanging register row gets 300ms, which is the limit its expected message names.
  options.timing.registerLimit = std::string_view(c.name) == "RegisterOutlivesItsLimit" ? 300ms : 20s;
  VadroEngine engine(box.port(), options);
  auto started = engine.startSocks(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(VadroError::kindOf(started.error()), c.kind);
  EXPECT_EQ(started.error().message(), c.text(box));
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(listenerPids(box.port()).empty());  // whatever was launched is gone
}

// The behaviour's name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Switches, StandinBehaviourTest, ::testing::ValuesIn(kBehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

// The only candidate path is missing and PATH points at an empty directory, so both ensureReady
// and startSocks report binaryMissing. Then an executable text file makes the launch itself fail.
// Only the "fork/exec <path>: " prefix is pinned, not the system's reason.
TEST(VadroEngineTest, LaunchAndSearchFailures) {
  EngineSandbox box;
  box.writeConfig();
  auto options = box.options();
  options.candidates = {box.path("missing/vadro")};
  {
    ostrel::testing::ScopedEnv path("PATH", box.path("empty-bin"));
    VadroEngine engine(box.port(), options);
    EXPECT_EQ(VadroError::kindOf(engine.ensureReady().error()), VadroErrorKind::binaryMissing);
    EXPECT_EQ(VadroError::kindOf(engine.startSocks(false).error()), VadroErrorKind::binaryMissing);
  }
  // An executable file that the system cannot run.
  ostrel::testing::writeText(box.path("bad/vadro"), "not a program\n", 0755);
  options.candidates = {box.path("bad/vadro")};
  VadroEngine engine(box.port(), options);
  auto started = engine.startSocks(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(VadroError::kindOf(started.error()), VadroErrorKind::launchFailed);
  EXPECT_THAT(started.error().message(), HasSubstr("无法启动 vadro：fork/exec " + box.path("bad/vadro") + ": "));
}

// The first ensureReady runs a single register writing <workDir>/config.json. That file must load
// through engine::LoadConfig with a P-256 private key, an endpoint public key and non-empty
// endpoint and IPv4 fields.
TEST(VadroEngineTest, RegistrationWritesAConfigTheEngineReads) {
  EngineSandbox box;
  VadroEngine engine(box.port(), box.options());
  ASSERT_TRUE(engine.ensureReady());
  EXPECT_THAT(box.invocations(),
              ElementsAre("register -a -c " + box.workDir() + "/config.json -n ostrel-macos"));
  ASSERT_TRUE(engine::LoadConfig(engine.configPath()));
  auto key = engine::appConfig.GetEcPrivateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->curve(), GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_TRUE(engine::appConfig.GetEcEndpointPublicKey());
  EXPECT_FALSE(engine::appConfig.EndpointV4.empty());
  EXPECT_FALSE(engine::appConfig.IPv4.empty());
  // A second call finds the file and registers nothing.
  ASSERT_TRUE(engine.ensureReady());
  EXPECT_EQ(box.invocations().size(), 1u);
}

// A config already in the sandbox home is copied byte for byte, and one written with writeConfig
// is used even when it is not JSON, so ensureReady does not validate the contents and does not
// register.
TEST(VadroEngineTest, ExistingConfigsAreTakenAsTheyAre) {
  EngineSandbox box;
  ostrel::testing::writeText(box.home() + "/.config/vadro/config.json", "{\"mine\":1}\n", 0600);
  VadroEngine engine(box.port(), box.options());
  ASSERT_TRUE(engine.ensureReady());
  EXPECT_EQ(readFile(engine.configPath()).valueOr(""), "{\"mine\":1}\n");  // copied, not registered
  EXPECT_TRUE(box.invocations().empty());

  EngineSandbox other;
  other.writeConfig("not even json");
  VadroEngine second(other.port(), other.options());
  ASSERT_TRUE(second.ensureReady());
  EXPECT_EQ(readFile(second.configPath()).valueOr(""), "not even json");
  EXPECT_TRUE(other.invocations().empty());
}

// ensureReady in a child process, so that a step that hangs or grows without
// end is stopped at the limit: "ok", the error's text, or "" past the limit.
std::string ensureReadyInAChild(VadroEngine& engine, std::chrono::milliseconds limit) {
  // O_CLOEXEC keeps the pipe out of any program the child goes on to launch.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = fork();
  // The child writes one line and leaves with _exit, so the parent's destructors and test teardown
  // never run in the fork. Its exit status only says whether the whole line was written.
  if (child == 0) {
    auto r = engine.ensureReady();
    std::string said = (r ? std::string("ok") : r.error().message()) + "\n";
    _exit(write(out[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1);
  }
  // The parent closes its write end so that readLine sees end of file if the child dies without
  // writing.
  close(out[1]);
  std::string said = testing::readLine(out[0], limit);
  close(out[0]);
  // The child is killed and reaped in every case, because a hanging ensureReady would otherwise
  // never end.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return said;
}

// The user's own config is read as the engine reads its own: a FIFO, a
// device or a file beyond the engine's bound fails at once and is copied
// nowhere; a link to a regular file is followed.
TEST(VadroEngineTest, AnOwnConfigThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
  // fifo and linkToZero are not regular files. oversized is (1 << 20) + 1 bytes, one over the
  // 1048576 in the message. linkToFile points at a regular file elsewhere.
  enum class Own { fifo, linkToZero, oversized, linkToFile };
  const struct {
    const char* what;
    Own own;
    std::string says;  // with <own> for the file's path
  } cases[] = {
      {"a FIFO", Own::fifo, "open <own>: not a regular file"},
      {"a link to a device", Own::linkToZero, "open /dev/zero: not a regular file"},
      {"one byte beyond the engine's bound", Own::oversized, "read <own>: larger than 1048576 bytes"},
      {"a link to a config", Own::linkToFile, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSandbox box;
    const std::string own = box.home() + "/.config/vadro/config.json";
    ASSERT_TRUE(mkdirAll(box.home() + "/.config/vadro", 0700));
    switch (c.own) {
      case Own::fifo: ASSERT_EQ(mkfifo(own.c_str(), 0600), 0); break;
      case Own::linkToZero: ASSERT_EQ(symlink("/dev/zero", own.c_str()), 0); break;
      case Own::oversized: ostrel::testing::writeText(own, std::string((1 << 20) + 1, ' '), 0600); break;
      case Own::linkToFile:
        ostrel::testing::writeText(box.path("dotfiles/config.json"), "{\"mine\":1}\n", 0600);
        ASSERT_EQ(symlink(box.path("dotfiles/config.json").c_str(), own.c_str()), 0);
        break;
    }
    VadroEngine engine(box.port(), box.options());
    std::string says = c.says;
    // The first "<own>" (5 characters) is replaced with the config's full path. The device case
    // names the link's target instead.
    if (auto at = says.find("<own>"); at != std::string::npos) says.replace(at, 5, own);
    EXPECT_EQ(ensureReadyInAChild(engine, 5s), says);
    auto copied = readFile(engine.configPath());
    // Only the followed link produces a copy, and in no case does a refused file lead to
    // registering.
    if (c.own == Own::linkToFile) EXPECT_EQ(copied.valueOr(""), "{\"mine\":1}\n");
    else EXPECT_FALSE(copied) << "copied " << copied->size() << " bytes";
    EXPECT_TRUE(box.invocations().empty());
  }
}

// Register hangs, and after 200ms the stop token is triggered. ensureReady must return a
// cancellation error rather than wait for the register limit, with the whole run under 3s.
TEST(VadroEngineTest, CancelledRegistrationEndsAtOnce) {
  EngineSandbox box;
  box.set("VADRO_STANDIN_REGISTER", "hang");
  VadroEngine engine(box.port(), box.options());
  std::stop_source cancel;
  auto t0 = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return engine.ensureReady(cancel.get_token()); });
  std::this_thread::sleep_for(200ms);
  cancel.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isVadroCancellation(r.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// The loader variables set on the sandbox must show as unset in the launched vadro's log. The log
// also pins the exact socks arguments and the work dir as cwd. The readiness line becomes lastLine
// and is logged with the [vadro] prefix.
TEST(VadroEngineTest, StartsServesAndStops) {
  TracePeer trace;
  EngineSandbox box;
  box.set("LD_PRELOAD", "/nonexistent/libpreload.so");
  box.set("DYLD_INSERT_LIBRARIES", "/nonexistent/libinsert.dylib");
  VadroEngine engine(box.port(), box.options());
  ASSERT_TRUE(engine.ensureReady());
  auto started = engine.startSocks(false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(engine.activeMode(), ConnectionMode::socks);
  EXPECT_EQ(engine.lastLine(), "Connected to MASQUE server");
  EXPECT_TRUE(box.logged("[vadro] Connected to MASQUE server"));

  std::string log = readFile(box.logPath()).valueOr("");
  EXPECT_THAT(log, HasSubstr("args: socks -c " + box.workDir() + "/config.json -b 127.0.0.1 -p " +
                             std::to_string(box.port()) + " --always-reconnect -k 15s\ncwd: " + box.workDir() + "\n"));
  EXPECT_THAT(log, HasSubstr("env LD_PRELOAD unset\nenv DYLD_INSERT_LIBRARIES unset"));

  // Fetching the trace URL through the port with socks5h and getting warp=on shows traffic passing
  // through the listener.
  auto page = testing::curl({"-x", "socks5h://127.0.0.1:" + std::to_string(box.port()), trace.url()});
  EXPECT_TRUE(page.success()) << page.err;
  EXPECT_THAT(page.out, HasSubstr("warp=on"));

  // Running: a second start does nothing, even for the other transport.
  auto pids = listenerPids(box.port());
  ASSERT_EQ(pids.size(), 1u);
  // Asking for HTTP/2 while running still succeeds without a relaunch: the listening pid is
  // unchanged.
  ASSERT_TRUE(engine.startSocks(true));
  EXPECT_EQ(listenerPids(box.port()), pids);
  EXPECT_EQ(box.invocations().size(), 2u);  // register and one socks run

  engine.stop();
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(listenerPids(box.port()).empty());
}

// --http2 goes before the socks subcommand. stopProcessOnly also leaves the engine not running.
TEST(VadroEngineTest, Http2StartsWithTheFlagFirst) {
  EngineSandbox box;
  box.writeConfig();
  VadroEngine engine(box.port(), box.options());
  ASSERT_TRUE(engine.startSocks(true));
  ASSERT_EQ(box.invocations().size(), 1u);
  EXPECT_TRUE(box.invocations()[0].starts_with("--http2 socks -c "));
  EXPECT_EQ(engine.lastLine(), "Connected to MASQUE server");
  engine.stopProcessOnly();
  EXPECT_FALSE(engine.isRunning());
}

// An upper-case TUNNEL ESTABLISHED with other text before it counts as ready, so the readiness
// match ignores case and position.
TEST(VadroEngineTest, MarkerInCapitalsMeansReady) {
  EngineSandbox box;
  box.writeConfig();
  box.set("VADRO_STANDIN_MARKER", "2024/01/01 TUNNEL ESTABLISHED");
  VadroEngine engine(box.port(), box.options());
  ASSERT_TRUE(engine.startSocks(false));
  EXPECT_TRUE(engine.isRunning());
  engine.stop();
}

TEST(VadroEngineTest, RecentLinesKeepTheLastTwelve) {
  EngineSandbox box;
  box.writeConfig();
  std::string output;
  std::vector<std::string> expected;
  for (int i = 1; i <= 13; ++i) {
    output += "line " + std::to_string(i) + "\r\n";
    if (i >= 2) expected.push_back("line " + std::to_string(i));
  }
  box.set("VADRO_STANDIN_OUTPUT", output);
  box.set("VADRO_STANDIN_EXIT", "1");
  VadroEngine engine(box.port(), box.options());
  auto started = engine.startSocks(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "vadro 提前退出：line 11 | line 12 | line 13");
  EXPECT_EQ(engine.recentLines(), expected);
  EXPECT_EQ(engine.lastLine(), "line 13");
}

// The vadro ignores SIGTERM, so stopProcessOnly waits the full 300ms grace before killing it. The
// port is only expected to free within 2s after that.
TEST(VadroEngineTest, OwnEngineIgnoringTermIsKilled) {
  EngineSandbox box;
  box.writeConfig();
  box.set("VADRO_STANDIN_IGNORE_TERM", "1");
  auto options = box.options();
  options.timing.ownStopGrace = 300ms;
  VadroEngine engine(box.port(), options);
  ASSERT_TRUE(engine.startSocks(false));
  auto t0 = std::chrono::steady_clock::now();
  engine.stopProcessOnly();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(testing::eventually([&] { return listenerPids(box.port()).empty(); }, 2s));
}

// ---------------------------------------------------------------- adoption

TEST(VadroEngineTest, AdoptsAHealthyLeftoverOfTheSameTransport) {
  // The leftover listens on the port over QUIC, and the trace URL lets the engine check warp=on
  // through it. Adoption launches nothing and logs the pid, and a later stop ends the adopted
  // process too.
  TracePeer trace;
  EngineSandbox box;
  Child leftover = box.startLeftover(false);
  auto options = box.options();
  options.traceURL = trace.url();
  VadroEngine engine(box.port(), options);
  ASSERT_TRUE(engine.startSocks(false));
  EXPECT_EQ(engine.adoptedPid(), leftover.pid());
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(box.invocations().size(), 1u);  // the leftover only: nothing launched
  EXPECT_TRUE(box.logged("[vadro] adopted healthy listener pid=" + std::to_string(leftover.pid()) + " on :" +
                         std::to_string(box.port())));

  engine.stop();
  EXPECT_TRUE(leftover.waitFor(2s).has_value());
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(listenerPids(box.port()).empty());
}

// A transport mismatch in either direction, warp=off or no warp line each block adoption with the
// logged reason. The leftover is ended and a new vadro is launched with the wanted transport,
// giving two invocations in all.
TEST(VadroEngineTest, LeftoversThatFailTheirChecksAreReplaced) {
  struct Case {
    const char* name;
    bool leftoverHttp2;
    bool wantHttp2;
    std::vector<std::string> traceArgs;
    std::string skip;
  };
  const Case cases[] = {
      {"http2 wanted", false, true, {}, ": http2 mismatch (want=true have=false)"},
      {"quic wanted", true, false, {}, ": http2 mismatch (want=false have=true)"},
      {"not through warp", false, false, {"-warp", "off"}, ": warp!=on"},
      {"no warp line", false, false, {"-warp", ""}, ": warp!=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracePeer trace(c.traceArgs);
    EngineSandbox box;
    Child leftover = box.startLeftover(c.leftoverHttp2);
    auto options = box.options();
    options.traceURL = trace.url();
    VadroEngine engine(box.port(), options);
    ASSERT_TRUE(engine.startSocks(c.wantHttp2));
    EXPECT_TRUE(box.logged("[vadro] skip adopt pid=" + std::to_string(leftover.pid()) + c.skip));
    EXPECT_TRUE(leftover.waitFor(2s).has_value());  // terminated: its command line names vadro
    EXPECT_EQ(engine.adoptedPid(), std::nullopt);
    EXPECT_TRUE(engine.isRunning());
    auto runs = box.invocations();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].starts_with("--http2 "), c.wantHttp2);
    engine.stop();
  }
}

// Another account listens on the port first with what looks like the engine
// (and passes every check of one): it is neither adopted nor ended, and the
// start finds the port taken.
TEST(VadroEngineTest, AnotherAccountsEngineIsNeitherAdoptedNorEnded) {
  // The leftover must run under another account, which takes root. The engine's want=0 is root's
  // uid. The leftover is not adopted, and after the 200ms port wait the start reports the port
  // taken. A later stop leaves it running and still accepting.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  TracePeer trace;
  EngineSandbox box;
  Child foreign = box.startLeftoverAs({"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  auto options = box.options();
  options.traceURL = trace.url();
  options.timing.stopPortWait = 200ms;
  VadroEngine engine(box.port(), options);
  auto started = engine.startSocks(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "端口 " + std::to_string(box.port()) + " 已被占用");
  EXPECT_TRUE(box.logged("[vadro] skip adopt pid=" + std::to_string(foreign.pid()) +
                         ": owner mismatch (want=0 have=" + std::to_string(nobody->pw_uid) + ")"));
  EXPECT_EQ(engine.adoptedPid(), std::nullopt);
  EXPECT_EQ(box.invocations().size(), 0u);  // nothing launched (nobody cannot write the log)
  engine.stop();
  EXPECT_FALSE(foreign.tryWait().has_value()) << "ended";
  EXPECT_TRUE(testing::connectLoopback(box.port()));
}

// Neither microsocks nor a socket held by this test process is signalled. In both cases the start
// reports the port taken, and the listener survives stop.
TEST(VadroEngineTest, ForeignListenersAreNeverSignalled) {
  // microsocks, and this test program itself, whose name holds "vadro".
  testing::Microsocks foreign;
  ASSERT_TRUE(foreign.ready());
  UniqueFd own = testing::listenLoopback(0);
  int ownPort = testing::localPort(own.get());
  for (int port : {int(foreign.port()), ownPort}) {
    EngineSandbox box;
    box.writeConfig();
    auto options = box.options();
    options.timing.stopPortWait = 200ms;
    VadroEngine engine(port, options);
    auto started = engine.startSocks(false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "端口 " + std::to_string(port) + " 已被占用");
    engine.stop();
    EXPECT_FALSE(listenerPids(port).empty());
  }
  EXPECT_TRUE(testing::connectLoopback(foreign.port()));
}

// A stop on an engine that never started still ends a vadro listener left on its port.
TEST(VadroEngineTest, StopWithNothingRunningClearsEngineListeners) {
  EngineSandbox box;
  Child leftover = box.startLeftover(false);
  VadroEngine engine(box.port(), box.options());
  engine.stop();
  EXPECT_TRUE(leftover.waitFor(2s).has_value());
  EXPECT_TRUE(listenerPids(box.port()).empty());
}

// ---------------------------------------------------------------- overlapping calls

TEST(VadroEngineTest, StopGivesUpAStartUnderWay) {
  // With the readiness line suppressed, the start would wait up to 30s. isRunning must answer
  // within 1s while it waits, and stop must end the start with a cancellation within 5s, leaving
  // the port free.
  EngineSandbox box;
  box.writeConfig();
  box.set("VADRO_STANDIN_MARKER", "");
  auto options = box.options();
  options.timing.readinessLimit = 30s;
  VadroEngine engine(box.port(), options);
  auto pending = std::async(std::launch::async, [&] { return engine.startSocks(false); });
  ASSERT_TRUE(testing::eventually([&] { return !listenerPids(box.port()).empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.isRunning());  // answers at once while the start waits
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  engine.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isVadroCancellation(r.error()));
  EXPECT_TRUE(listenerPids(box.port()).empty());
}

// Two concurrent starts both succeed, but only one vadro is launched.
TEST(VadroEngineTest, OverlappingStartsLaunchOneEngine) {
  EngineSandbox box;
  box.writeConfig();
  VadroEngine engine(box.port(), box.options());
  auto a = std::async(std::launch::async, [&] { return engine.startSocks(false); });
  auto b = std::async(std::launch::async, [&] { return engine.startSocks(false); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(box.invocations().size(), 1u);
  EXPECT_TRUE(engine.isRunning());
  engine.stop();
}

}  // namespace
}  // namespace ostrel::app
