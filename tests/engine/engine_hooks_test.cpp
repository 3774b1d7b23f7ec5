// Hook programs: their environment, labels and output lines, run as real
// programs, and their place among the loop's events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "engine/api/hooks.h"
#include "engine/api/maintain_tunnel.h"
#include "engine/api/netstack_adapter.h"
#include "engine/config/engine_log.h"
#include "engine/nativetun/fake_tun_device.h"
#include "tests/e2e/tunnel/engine_log_capture.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary directory for its scripts, which is removed afterwards, and an
// EngineLogCapture that collects engine log lines for waitFor and has.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-hooks-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local buffer in place; dir_ copies the resulting path
    // before the buffer goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a /bin/sh script with the given body into the test directory, makes it executable
  // (0755) and returns its path for RunHook.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
  testing::EngineLogCapture log_;
};

// Names the map sets are removed from the base (A=inherited goes), the other entries keep their
// order, and the map's entries are appended sorted by name, so {B, A} yields A=1 before B=2; an
// empty map returns the base unchanged.
TEST(MergeEnv, AppendsTheMapInNameOrderAndDropsInheritedEntriesItSets) {
  Environment base = {"PATH=/bin", "A=inherited", "Z=9"};
  EXPECT_EQ(mergeEnv(base, {}), base);
  EXPECT_EQ(mergeEnv(base, {{"B", "2"}, {"A", "1"}}), (Environment{"PATH=/bin", "Z=9", "A=1", "B=2"}));
  EXPECT_EQ(mergeEnv({"X=1"}, {{"B", "2"}, {"A", "1"}}), (Environment{"X=1", "A=1", "B=2"}));
}

// An empty or absent VADRO_EVENT gives the fallback label hook[hook].
TEST(HookLabel, NamesTheEventOrSaysHook) {
  EXPECT_EQ(hookLabel({{"VADRO_EVENT", "connect"}}), "hook[connect]");
  EXPECT_EQ(hookLabel({{"VADRO_EVENT", ""}}), "hook[hook]");
  EXPECT_EQ(hookLabel({}), "hook[hook]");
}

// Pieces are joined until a line end: "\r\n" loses its \r, an empty line is logged as an empty
// message, and finish flushes a last line that has no newline. Once a line exceeds kMaxLine,
// neither that line nor any later one, such as "after", is logged for that relay.
TEST(HookOutputRelay, LogsWholeLinesAcrossPiecesAndStopsAfterAnOverlongOne) {
  testing::EngineLogCapture log;
  HookOutputRelay relay("hook[x] stdout");
  relay.feed(std::string_view("one\r\ntw"));
  relay.feed(std::string_view("o\n\nthree"));
  relay.finish();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"hook[x] stdout: one", "hook[x] stdout: two", "hook[x] stdout: ",
                                                    "hook[x] stdout: three"}));

  HookOutputRelay longOne("hook[y] stdout");
  std::string big(HookOutputRelay::kMaxLine + 10, 'x');
  longOne.feed(std::string_view(big));
  longOne.feed(std::string_view("\nafter\n"));
  longOne.finish();
  EXPECT_FALSE(log.has("hook[y]"));
}

// Each case splits one line of kMax or kMax + 1 bytes across two feeds at firstPiece. Only the
// length decides: kMax is logged and kMax + 1 is not, whether the split falls at 10, at kMax - 100
// or at the end, and whether the line ends with a newline or with finish.
TEST(HookOutputRelay, TheLineLimitHoldsExactlyHoweverTheLineArrives) {
  constexpr size_t kMax = HookOutputRelay::kMaxLine;
  struct Case {
    size_t length;
    size_t firstPiece;  // bytes of the line in the first feed; the rest and "\nnext\n" follow
    bool newline;       // false: the line is the stream's last, without line end
    bool logged;
  } cases[] = {
      {kMax, kMax, true, true},          {kMax + 1, kMax + 1, true, false},
      {kMax, kMax - 100, true, true},    {kMax + 1, kMax - 100, true, false},
      {kMax, 10, true, true},            {kMax + 1, kMax, true, false},
      {kMax, kMax, false, true},         {kMax + 1, kMax, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, first piece " << c.firstPiece << ", newline " << c.newline);
    testing::EngineLogCapture log;
    HookOutputRelay relay("hook[z] stdout");
    std::string line(c.length, 'x');
    // When firstPiece equals the length, substr returns an empty rest, so the second feed carries
    // only "\nnext\n", or nothing at all in the no-newline cases.
    std::string tail = line.substr(c.firstPiece) + (c.newline ? "\nnext\n" : "");
    relay.feed(std::string_view(line).substr(0, c.firstPiece));
    relay.feed(std::string_view(tail));
    relay.finish();
    EXPECT_EQ(log.count("hook[z] stdout: " + line), c.logged ? 1u : 0u);
    // "next" follows the tested line in the same stream, so it appears only when that line was
    // logged; an overlong line therefore also silences what comes after it.
    EXPECT_EQ(log.has("hook[z] stdout: next"), c.logged && c.newline);
  }
}

TEST_F(Hooks, RunsWithTheMergedEnvironmentAndLogsEachStreamUnderItsLabel) {
  // Set before the run so the script's output proves the hook's own value replaced the inherited
  // one: it must print connect, not stale.
  setenv("VADRO_EVENT", "stale", 1);  // an inherited entry the hook map sets again
  std::string path = script("h", "echo \"event=$VADRO_EVENT iface=$VADRO_IFACE\"\necho oops >&2\n");
  RunHook(path, {{"VADRO_EVENT", "connect"}, {"VADRO_IFACE", "utun4"}});
  ASSERT_TRUE(log_.waitFor("hook[connect] stdout: event=connect iface=utun4")) << log_.all();
  ASSERT_TRUE(log_.waitFor("hook[connect] stderr: oops")) << log_.all();
  // Removed again so later tests in the process do not inherit it.
  unsetenv("VADRO_EVENT");

  RunHook(script("e", "echo x\n"), {{"VADRO_EVENT", ""}});
  EXPECT_TRUE(log_.waitFor("hook[hook] stdout: x")) << log_.all();
}

TEST_F(Hooks, FailuresAreLoggedWithLabelPathAndCause) {
  std::string failing = script("fail", "exit 3\n");
  RunHook(failing, {{"VADRO_EVENT", "disconnect"}});
  // The path appears in goQuote form, and the script's exit code 3 is reported as "exit status 3".
  EXPECT_TRUE(log_.waitFor("hook[disconnect]: " + goQuote(failing) + " exited with error: exit status 3"))
      << log_.all();
  RunHook(dir_ + "/missing", {{"VADRO_EVENT", "connect"}});
  EXPECT_TRUE(log_.waitFor("hook[connect]: failed to start " + goQuote(dir_ + "/missing") + ": fork/exec " + dir_ +
                           "/missing: no such file or directory"))
      << log_.all();
  RunHook("", {{"VADRO_EVENT", "connect"}});  // nothing to run
}

// Lowers the limit of open descriptors so that only `free` more fit, for as
// long as it lives; pipes beyond them fail with "too many open files".
class DescriptorLimit {
 public:
  // Probes descriptor numbers upward with F_GETFD, counting closed ones as spare, and stops at the
  // (free + 1)th closed number; that number becomes the soft limit. Example: with 0 to 4 open and
  // free = 2, it passes 5 and 6 and stops at 7, so only 5 and 6 can still be opened.
  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t limit = 0;
    for (int spare = 0;; ++limit)
      if (::fcntl(int(limit), F_GETFD) < 0 && spare++ == free) break;
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Restores the saved limit so later code can open descriptors again.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// With no free descriptor the first pipe, stdout's, fails; with two free, the stdout pipe's two
// ends take them and the stderr pipe fails, so each message must name the stream it was for.
TEST_F(Hooks, PipeFailuresNameTheirStream) {
  std::string path = script("h", "echo x\n");
  struct Case {
    int free;
    const char* text;
  } cases[] = {{0, "hook[connect]: failed to create stdout pipe: pipe: too many open files"},
               {2, "hook[connect]: failed to create stderr pipe: pipe: too many open files"}};
  for (const auto& c : cases) {
    DescriptorLimit limit(c.free);
    RunHook(path, {{"VADRO_EVENT", "connect"}});
    EXPECT_TRUE(log_.waitFor(c.text)) << log_.all();
  }
  // A pipe failure ends the run before the program is started, so no start failure may be logged.
  EXPECT_FALSE(log_.has("failed to start")) << log_.all();
}

TEST_F(Hooks, AnOutputLineOfExactlyTheLimitIsLoggedAndOneByteMoreIsNot) {
  for (size_t n : {HookOutputRelay::kMaxLine, HookOutputRelay::kMaxLine + 1}) {
    std::string event = "e" + std::to_string(n);
    // The exit status is logged only after both streams were relayed.
    std::string path = script(event, "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x\necho\necho end\nexit 7\n");
    RunHook(path, {{"VADRO_EVENT", event}});
    ASSERT_TRUE(log_.waitFor("hook[" + event + "]: " + goQuote(path) + " exited with error: exit status 7")) << n;
    std::string label = "hook[" + event + "] stdout: ";
    bool fits = n == HookOutputRelay::kMaxLine;
    // At exactly kMaxLine the long line and the following "end" are both logged; one byte more and
    // neither appears.
    EXPECT_EQ(log_.has(label + std::string(n, 'x')), fits) << n;
    EXPECT_EQ(log_.has(label + "end"), fits) << n;
  }
}

TEST_F(Hooks, AnOverlongLineEndsItsStreamsLoggingButTheProgramRunsToItsEnd) {
  // A 1,200,000-byte stdout line, more stdout, then a stderr line after a short sleep. "done"
  // arriving shows the program was not blocked on a full stdout pipe, so that stream is still read
  // after its logging stopped, while stderr is relayed on its own.
  std::string path = script("long", "head -c 1200000 /dev/zero | tr '\\0' x\necho\necho after\nsleep 0.1\necho done >&2\n");
  RunHook(path, {{"VADRO_EVENT", "connect"}});
  ASSERT_TRUE(log_.waitFor("hook[connect] stderr: done")) << log_.all();
  EXPECT_FALSE(log_.has("hook[connect] stdout"));
  // A short wait after "done" gives the exit to be logged; the script's last command succeeds, so
  // no error may appear even though stdout output was dropped.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(log_.has("exited with error"));
}

TEST_F(Hooks, TheLoopRunsThemAfterItsCallbacksWithTheEventAndEndpoint) {
  // Each callback leaves its mark, which the hook started after it reads.
  std::string record = dir_ + "/events", state = dir_ + "/state";
  // Each hook run appends its event, endpoint, mode and the current contents of the state file;
  // because each callback writes the state file first, the recorded word shows the callback ran
  // before its hook.
  std::string path =
      script("h", "echo \"$VADRO_EVENT $VADRO_ENDPOINT $VADRO_MODE $(cat " + state + ")\" >> " + record + "\n");
  auto device = std::make_shared<FakeTunDevice>();
  std::mutex mu;
  std::vector<std::string> calls;
  MaintainTunnelConfig cfg;
  cfg.Device = std::make_shared<NetstackAdapter>(device, 4);
  // An IPv6 endpoint, which the hook receives in bracketed form as [2001:db8::1]:443.
  cfg.Endpoint = {EndpointAddr::Network::Udp, *IpAddress::parse("2001:db8::1"), 443};
  cfg.ReconnectDelay = 10ms;
  cfg.OnConnect = path;
  cfg.OnDisconnect = path;
  // HookEnv entries reach the hook next to the loop's own VADRO_EVENT and VADRO_ENDPOINT.
  cfg.HookEnv = {{"VADRO_MODE", "nativetun"}};
  cfg.OnConnectFunc = [&] {
    std::lock_guard lock(mu);
    calls.push_back("connect func");
    // ASSERT inside a void lambda only returns from the lambda on failure, leaving the loop
    // running.
    ASSERT_TRUE(writeFileAtomic(state, "connected", 0600));
  };
  cfg.OnDisconnectFunc = [&] {
    std::lock_guard lock(mu);
    calls.push_back("disconnect func");
    ASSERT_TRUE(writeFileAtomic(state, "disconnected", 0600));
  };
  std::stop_source stop;
  // One connection that stays until the stop.
  struct Idle final : connectip::IpConnection {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    Result<std::span<const uint8_t>> readPacket() override {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return closed; });
      return Error("connection closed", connectip::kConnClosed);
    }
    Result<std::span<const uint8_t>> writePacket(std::span<uint8_t>, size_t, size_t) override {
      return std::span<const uint8_t>();
    }
    void close() override {
      std::lock_guard lock(m);
      closed = true;
      cv.notify_all();
    }
    bool readErrorEndsConnection(const Error&) const override { return true; }
  };
  // Every dial succeeds at once with status 200 and an Idle connection, so the loop connects once
  // and stays connected until the stop.
  cfg.Connect = [](std::stop_token) -> Result<TunnelConnection> {
    connectip::ConnectResponse r;
    r.statusCode = 200;
    return TunnelConnection{std::make_shared<Idle>(), nullptr, r};
  };
  std::thread loop([&] { MaintainTunnel(stop.get_token(), cfg); });
  ASSERT_TRUE(log_.waitFor("Connected to MASQUE server"));
  // Polls up to about two seconds (200 × 10 ms) for the connect hook's line, since the hook runs
  // as its own program after the callback.
  for (int i = 0; i < 200 && readFile(record).valueOr("").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The stop leads to the disconnect callback and hook; the second poll waits for the record to
  // hold both lines.
  stop.request_stop();
  loop.join();
  for (int i = 0; i < 200 && splitLines(readFile(record).valueOr("")).size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  // Connect comes before disconnect, and each line carries the state its own callback wrote just
  // before the hook started.
  EXPECT_EQ(readFile(record).valueOr(""), "connect [2001:db8::1]:443 nativetun connected\n"
            "disconnect [2001:db8::1]:443 nativetun disconnected\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"connect func", "disconnect func"}));
}

}  // namespace
}  // namespace ostrel::engine
