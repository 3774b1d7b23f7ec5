// Tunnel supervision against a scripted engine: start, stop, restart, the
// generations, stale callbacks and the back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/files.h"
#include "daemon/config_file.h"
#include "daemon/control_server.h"
#include "daemon/daemon.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ScriptedEngine : public TunnelEngine {
 public:
  using RunScript = std::function<Result<void>(std::stop_token, engine::NativeTunConfig&)>;

  // When loadError is set, startTunnel fails before any run. RefusedStarts relies on this to check
  // how the daemon wraps the error.
  Result<void> LoadConfig(const std::string&) override {
    std::lock_guard l(mu);
    return loadError ? Result<void>(*loadError) : Result<void>();
  }
  // The prefix starts as "unset", so a call that passes an empty prefix can be told apart from no
  // call at all.
  void setNAT64Prefix(const std::string& p) override {
    std::lock_guard l(mu);
    prefix = p;
  }
  Result<std::string> SelectEndpointFromConfig(bool, bool, int port) override {
    return "162.159.198.1:" + std::to_string(port);
  }
  // The config and the script are copied under mu, and the notify comes after the lock is
  // released. The script then runs with no lock held, so a script that blocks until stop never
  // holds up runCount or waitRuns.
  Result<void> Run(std::stop_token stop, engine::NativeTunConfig cfg) override {
    RunScript s;
    {
      std::lock_guard l(mu);
      configs.push_back(cfg);
      ++runs;
      s = script;
    }
    cv.notify_all();
    return s(stop, cfg);
  }

  // Blocks until stop, like a healthy engine; optionally reports a device and a connect first.
  static RunScript healthy(std::string iface) {
    // iface is captured by value, so the lambda outlives the caller's string. Waiting on a private
    // condition variable whose predicate is never true means only the stop token ends the wait,
    // after which the disconnect callback fires.
    return [iface](std::stop_token stop, engine::NativeTunConfig& cfg) {
      cfg.OnDeviceFunc(iface);
      cfg.OnConnectFunc();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, stop, [] { return false; });
      cfg.OnDisconnectFunc();
      return Result<void>();
    };
  }

  int runCount() {
    std::lock_guard l(mu);
    return runs;
  }
  // The wait is bounded at two seconds and returns false on a timeout, so an ASSERT on it fails
  // instead of hanging the test.
  bool waitRuns(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 2s, [&] { return runs >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> loadError;
  std::string prefix = "unset";
  std::vector<engine::NativeTunConfig> configs;
  int runs = 0;
  // A test that sets no script gets a tunnel that reports device utun7, connects and then blocks
  // until stopped.
  RunScript script = healthy("utun7");
};

// Each test gets a fresh temporary directory and a daemon whose files all live under it. The
// daemon uses the scripted engine, short back-off timings and a logger that captures each line.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::makeTempDir("supervise");
    setenv("OSTREL_SIM_DIR", (dir_ + "/sim").c_str(), 1);  // the route and networksetup stand-ins' state
    auto log = std::make_shared<const Logger>([this](std::string_view line) {
      std::lock_guard l(logMu_);
      // This keeps the text from "level=" onwards, so tests can match whole lines such as
      // "level=INFO msg=...". If " level=" is absent, find returns npos and npos+1 wraps to 0,
      // which keeps the whole line.
      lines_.emplace_back(line.substr(line.find(" level=") + 1));
    });
    d_ = Daemon::New(dir_ + "/daemon/config.yml", dir_ + "/config.json", dir_ + "/s", "127.0.0.1:0", false, log);
    engine_ = std::make_shared<ScriptedEngine>();
    // The engine is swapped in before any start, so every run goes through ScriptedEngine::Run.
    d_->engine = engine_;
    // A connected tunnel refreshes the China list: a local port that refuses.
    d_->seams.chinaListURL = "https://127.0.0.1:9/china_ip_list.txt";
    // These two values give the sequence the back-off test expects. The delay starts at 10ms and
    // doubles while it is below 300ms: 10, 20, 40, 80, 160, then 320, and it stays at 320.
    d_->timings.firstRetry = 10ms;
    d_->timings.doubleBelow = 300ms;
    // Long enough for a disconnect's route clean-up through the stand-in on a busy machine.
    d_->timings.stopWait = 3s;
    d_->timings.previousWait = 3s;
  }
  void TearDown() override {
    // The tunnel is stopped before the daemon is destroyed and the directory removed, so any run a
    // test left going is cancelled first.
    d_->stopTunnel();
    d_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A copy is returned under the lock because the logger callback may append from engine or server
  // threads while a test reads.
  std::vector<std::string> logLines() {
    std::lock_guard l(logMu_);
    return lines_;
  }
  // The condition is polled every 5ms until the limit. One last check after the deadline lets a
  // condition that turned true late still count.
  bool waitFor(std::function<bool()> cond, std::chrono::milliseconds limit = 2s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }
  // The directory must exist because the daemon's config path is dir_/daemon/config.yml. The
  // temporary ofstream closes at the end of the statement, so the file is complete before the test
  // goes on.
  void writeYaml(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/daemon");
    std::ofstream(dir_ + "/daemon/config.yml") << text;
  }

  std::string dir_;
  std::unique_ptr<Daemon> d_;
  std::shared_ptr<ScriptedEngine> engine_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(Supervision, StartRunsTheEngineWithTheDaemonsParameters) {
  writeYaml("http2: true\nnat64_prefix: \"2001:db8:64::\"\n");
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(engine_->waitRuns(1));
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }));
  Status s = d_->status();
  EXPECT_EQ(s.tunIface, "utun7");
  EXPECT_TRUE(s.tunnelOn && s.connected);
  // The first start is generation 1, and one connect callback counts as one reconnect.
  EXPECT_EQ(s.routeGen, 1u);
  EXPECT_EQ(d_->stats().reconnects, 1);
  EXPECT_EQ(engine_->prefix, "2001:db8:64::");
  {
    std::lock_guard l(d_->tmu);
    EXPECT_EQ(d_->tunEndpoint, "162.159.198.1:443");
  }
  const auto& c = engine_->configs.at(0);
  EXPECT_EQ(c.InterfaceName, "utun");
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.KeepalivePeriod, 15s);
  EXPECT_EQ(c.InitialPacketSize, 0);
  EXPECT_EQ(c.ReconnectDelay, 1s);
  EXPECT_TRUE(c.AlwaysReconnect);
  EXPECT_EQ(c.Port, 443);
  EXPECT_TRUE(c.UseHTTP2);
  EXPECT_TRUE(c.UseIPv6);
  EXPECT_TRUE(c.AssignIPv4);
  EXPECT_FALSE(c.AssignIPv6);
  EXPECT_EQ(c.SNI, "");
  EXPECT_EQ(c.OnConnect, "");
  // gen=1 in the log line matches routeGen, and the flags echo the YAML together with a NAT64
  // prefix being set.
  EXPECT_THAT(logLines(), ::testing::Contains("level=INFO msg=\"tunnel starting (embedded vadro nativetun)\" gen=1 http2=true ipv6ep=true"));
}

TEST_F(Supervision, Nat64NoneOrEmptyMeansNoPrefix) {
  // All three cases run on the same daemon. In the third, nat64_prefix is absent, and that also
  // gives an empty prefix and no IPv6 endpoint.
  for (const char* yaml : {"nat64_prefix: none\n", "nat64_prefix: \"\"\n", "http2: false\n"}) {
    writeYaml(yaml);
    ASSERT_TRUE(d_->startTunnel());
    ASSERT_TRUE(engine_->waitRuns(engine_->runCount()));
    d_->stopTunnel();
    EXPECT_EQ(engine_->prefix, "") << yaml;
    EXPECT_FALSE(engine_->configs.back().UseIPv6) << yaml;
  }
}

// A start while the tunnel is on succeeds but neither runs the engine again nor raises the
// generation. The 30ms sleep gives a wrong second run time to show up.
TEST_F(Supervision, ASecondStartChangesNothing) {
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(engine_->waitRuns(1));
  ASSERT_TRUE(d_->startTunnel());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(engine_->runCount(), 1);
  EXPECT_EQ(d_->status().routeGen, 1u);
  auto lines = logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("tunnel starting") != std::string::npos; }),
            1);
}

TEST_F(Supervision, StopCancelsTheRunAndRaisesTheGeneration) {
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }));
  d_->stopTunnel();
  Status s = d_->status();
  EXPECT_FALSE(s.tunnelOn || s.connected);
  EXPECT_EQ(s.tunIface, "");
  // Every stop raises the generation, even when the tunnel is already off: 1 after the start, 2
  // after this stop and 3 after the next one.
  EXPECT_EQ(s.routeGen, 2u);
  d_->stopTunnel();  // also when off
  EXPECT_EQ(d_->status().routeGen, 3u);
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "level=INFO msg=\"tunnel stopped\""), 2);
}

TEST_F(Supervision, RestartRaisesTheGenerationTwiceAndRunsAgain) {
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(engine_->waitRuns(1));
  ASSERT_TRUE(d_->reconnectTunnel());
  ASSERT_TRUE(engine_->waitRuns(2));
  // A restart counts as a stop and then a start: 1 becomes 2 at the stop and 3 at the new start.
  EXPECT_EQ(d_->status().routeGen, 3u);
  EXPECT_TRUE(waitFor([&] { return d_->status().ok; }));
}

TEST_F(Supervision, StaleCallbacksAreIgnored) {
  std::promise<engine::NativeTunConfig> firstRun;
  engine_->script = [&](std::stop_token stop, engine::NativeTunConfig& cfg) {
    // The config, callbacks included, is handed out through the promise. The script polls the stop
    // token, so this first run ends soon after the stop.
    firstRun.set_value(cfg);
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return Result<void>();
  };
  ASSERT_TRUE(d_->startTunnel());
  // get blocks until the first run has really started, so the callbacks captured are generation
  // 1's.
  engine::NativeTunConfig stale = firstRun.get_future().get();
  d_->stopTunnel();
  engine_->script = ScriptedEngine::healthy("utun9");
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }));
  int64_t reconnects = d_->stats().reconnects;

  // These callbacks belong to the stopped generation. The interface stays at the current run's
  // utun9, and the reconnect count does not move.
  stale.OnDeviceFunc("utun1");
  stale.OnConnectFunc();
  EXPECT_EQ(d_->status().tunIface, "utun9");
  EXPECT_EQ(d_->stats().reconnects, reconnects);
  // The disconnected callback leaves the current generation's connected
  // flag alone.
  stale.OnDisconnectFunc();
  EXPECT_TRUE(d_->status().connected);
}

TEST_F(Supervision, FailuresAreRetriedWithBackoffAndRecorded) {
  // Every run fails at once, so the tunnel stays on and each exit is logged as a retry with its
  // delay.
  engine_->script = [](std::stop_token, engine::NativeTunConfig&) { return Result<void>(Error("failed to set IPv4 address: nope")); };
  ASSERT_TRUE(d_->startTunnel());
  // At least eight runs means at least seven retry lines, which is what the delay comparison
  // needs.
  ASSERT_TRUE(engine_->waitRuns(8));
  d_->stopTunnel();
  std::vector<std::string> delays;
  for (const auto& l : logLines())
    if (l.find("tunnel exited; retrying") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("err=\"failed to set IPv4 address: nope\""));
      // For a line like "... in=20ms gen=1", this takes the text after the four characters of "
      // in=" and stops just before " gen=".
      delays.push_back(l.substr(l.find(" in=") + 4, l.find(" gen=") - l.find(" in=") - 4));
    }
  ASSERT_GE(delays.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "320ms"}));
}

TEST_F(Supervision, AFailureStaysInTheStatusWhileTheTunnelStaysOn) {
  // The script fails until a stop is requested. The tunnel therefore keeps retrying while the
  // status carries the error.
  engine_->script = [](std::stop_token stop, engine::NativeTunConfig&) {
    return stop.stop_requested() ? Result<void>() : Result<void>(Error("config not loaded; register first"));
  };
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return !d_->status().tunErr.empty(); }));
  Status s = d_->status();
  EXPECT_EQ(s.tunErr, "config not loaded; register first");
  EXPECT_TRUE(s.tunnelOn);
  EXPECT_FALSE(s.ok);

  // This script returns success without calling OnConnectFunc. The log then shows err=<nil>, and
  // the status reports "exited before connect".
  engine_->script = [](std::stop_token, engine::NativeTunConfig&) { return Result<void>(); };
  d_->stopTunnel();
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] {
    auto lines = logLines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("err=<nil>") != std::string::npos; });
  }));
  EXPECT_TRUE(waitFor([&] { return d_->status().tunErr == "exited before connect"; }));
}

TEST_F(Supervision, AnEngineThatHangsInItsShutdownBlocksTheNextStartForABoundedTime) {
  // The script ignores the stop token and returns only once release is set, so both waits are
  // lowered to keep the test short.
  d_->timings.stopWait = 300ms;
  d_->timings.previousWait = 300ms;
  std::atomic<bool> release{false};
  engine_->script = [&](std::stop_token, engine::NativeTunConfig&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return Result<void>();
  };
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(engine_->waitRuns(1));
  auto begin = std::chrono::steady_clock::now();
  // The stop gives up after stopWait and logs a warning. The start then waits previousWait for the
  // old run and refuses, leaving the tunnel off.
  auto restarted = d_->reconnectTunnel();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);  // the waits plus the route clean-up
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "previous tunnel still shutting down");
  EXPECT_FALSE(d_->status().tunnelOn);
  EXPECT_THAT(logLines(), ::testing::Contains("level=WARN msg=\"tunnel stop timed out waiting for nativetun.Run\""));

  // Releasing the hung run lets it return. The start is retried until the daemon no longer sees a
  // previous run shutting down.
  release = true;
  engine_->script = ScriptedEngine::healthy("utun2");
  EXPECT_TRUE(waitFor([&] { return d_->startTunnel().ok(); }));
  EXPECT_TRUE(waitFor([&] { return d_->status().ok; }));
}

TEST_F(Supervision, RefusedStarts) {
  engine_->loadError = Error("open config.json: no such file or directory");
  auto r = d_->startTunnel();
  ASSERT_FALSE(r);
  // The daemon prefixes the engine's error with "load vadro config: ", while root() still gives
  // the engine's own message. A refused start leaves the generation at 0.
  EXPECT_EQ(r.error().message(), "load vadro config: open config.json: no such file or directory");
  EXPECT_EQ(r.error().root().message(), "open config.json: no such file or directory");
  EXPECT_EQ(d_->status().routeGen, 0u);
  EXPECT_FALSE(d_->status().tunnelOn);

  engine_->loadError.reset();
  // After Shutdown, starts are refused even though the config would now load.
  d_->Shutdown();
  auto late = d_->startTunnel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "daemon shutting down");
}

}  // namespace
}  // namespace ostrel::daemon

namespace ostrel::daemon {
namespace {

// Many clients asking for the status while start and stop cycles run: every
// request is answered, in bounded time.
TEST_F(Supervision, StatusUnderLoadWhileTheTunnelCycles) {
  // Serve runs on its own thread. The test waits until the control socket accepts a connection
  // before any load begins.
  std::thread server([&] { (void)d_->Serve(); });
  std::string sock = dir_ + "/s";
  ASSERT_TRUE(waitFor([&] { return ostrel::testing::dialUnix(sock).valid(); }));

  std::atomic<bool> cycling{true};
  // Start and stop alternate as fast as they can; a failed start is ignored because only the
  // answers matter here.
  std::thread cycler([&] {
    while (cycling) {
      (void)d_->startTunnel();
      d_->stopTunnel();
    }
  });
  constexpr int kClients = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto fd = ostrel::testing::dialUnix(sock);
      if (!fd) return;
      ostrel::testing::sendAll(fd.get(), "{\"cmd\":\"status\"}\n{\"cmd\":\"ping\"}\n");
      if (ostrel::testing::readLines(fd.get(), 2).size() == 2) ++answered;
    });
  for (auto& t : clients) t.join();
  auto took = std::chrono::steady_clock::now() - begin;
  // Cycling stops only after every client has finished, so all requests overlap the start and stop
  // cycles.
  cycling = false;
  cycler.join();
  d_->stopServing();
  server.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace ostrel::daemon

namespace ostrel::daemon {
namespace {

// The route(8) stand-in's simulated table with a default gateway, and no
// China list download (it would leave the machine).
class SupervisionWithRoutes : public Supervision {
 protected:
  void SetUp() override {
    Supervision::SetUp();
    std::filesystem::create_directories(dir_ + "/sim");
    setGateway("192.168.1.1");
    d_->seams.chinaListURL = "https://127.0.0.1:9/list";
  }
  void setGateway(const std::string& gw) {
    // A failed ASSERT here returns only from this helper. The failure is still recorded for the
    // test.
    ASSERT_TRUE(writeFileAtomic(dir_ + "/sim/route.gateway", gw + "\n", 0644));
  }
  std::string routeTable() { return readFile(dir_ + "/sim/route.table").valueOr(""); }
  size_t gatewayLookups() {
    std::string log = readFile(dir_ + "/sim/route.log").valueOr("");
    size_t n = 0;
    // Each match moves the search one character past its start, so no occurrence is counted twice.
    for (size_t at = 0; (at = log.find(R"(["-n","get","default"])", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Edits rewrite config.yml while the status, the route batches and the
// clean-up of a stop read it: every reader sees a whole file.
TEST_F(SupervisionWithRoutes, ConcurrentEditsNeitherTearTheStatusNorLeaveRoutesAfterAStop) {
  FileConfig base;
  for (int i = 1; i <= 8; ++i) base.Excludes.push_back("203.0.113." + std::to_string(i));
  ASSERT_TRUE(saveFileConfig(d_->configPath, base));

  std::atomic<int> reads{0}, torn{0};
  // Edits and status reads on threads of their own until the end of the test.
  struct Background {
    std::atomic<bool> on{true};
    std::vector<std::thread> threads;
    ~Background() {
      on = false;
      for (auto& t : threads) t.join();
    }
  } edits;
  // Paced: every write syncs the disk, as every route(8) run of the stand-in does.
  edits.threads.emplace_back([&] {
    for (int i = 0; edits.on; ++i) {
      (void)dispatch(*d_, "nat64", {i % 2 ? "2001:db8:64::" : "none"});
      std::this_thread::sleep_for(2ms);
    }
  });
  edits.threads.emplace_back([&] {
    while (edits.on) {
      (void)dispatch(*d_, "chinadirect", {"off"});
      std::this_thread::sleep_for(2ms);
    }
  });
  edits.threads.emplace_back([&] {
    for (int i = 0; edits.on; ++i) {
      (void)dispatch(*d_, "dns", {i % 2 ? "off" : "cloudflare"});
      std::this_thread::sleep_for(10ms);
    }
  });
  // This reader counts every status read, and separately each one missing any saved exclude.
  edits.threads.emplace_back([&] {
    while (edits.on) {
      auto excludes = d_->status().excludes;
      ++reads;
      for (const auto& want : base.Excludes)
        if (std::find(excludes.begin(), excludes.end(), want) == excludes.end()) {
          ++torn;
          break;
        }
    }
  });

  std::vector<std::string> leftAfterStop;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(d_->startTunnel());
    // The long limit allows for the batch of route(8) runs of the connect; the route table is read
    // after each of the three stops.
    ASSERT_TRUE(waitFor([&] { return d_->status().ok; }, 30s));  // a batch of some 30 route(8) runs
    d_->stopTunnel();
    if (auto left = routeTable(); !left.empty()) leftAfterStop.push_back(left);
  }
  edits.on = false;
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " status reads";
  // gtest evaluates the streamed message only on failure, so leftAfterStop[0] is read only when at
  // least one stop left routes.
  EXPECT_TRUE(leftAfterStop.empty()) << leftAfterStop.size() << " stops left routes, such as\n" << leftAfterStop[0];
}

// The watcher's first tick after a connect finds the gateway the connect's
// own batch used: it asserts nothing again. A changed gateway does.
TEST_F(SupervisionWithRoutes, TheFirstGatewayTickAfterAConnectRepeatsNoRoute) {
  d_->timings.gatewayTick = 20ms;
  // With a 20ms tick, Boot starts the watcher. After the connect, exactly one assert is expected,
  // from the connect's own batch.
  d_->Boot();
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }, 10s));
  ASSERT_EQ(d_->stats().asserts, 1);
  // A few ticks: each asks for the gateway, and each is done before the next.
  size_t lookups = gatewayLookups();
  // Waiting for four more gateway lookups means several ticks have run, and none of them asserted
  // again or counted a heal.
  ASSERT_TRUE(waitFor([&] { return gatewayLookups() >= lookups + 4; }, 10s));
  EXPECT_EQ(d_->stats().asserts, 1);
  EXPECT_EQ(d_->stats().heals, 0);

  setGateway("192.168.1.254");
  ASSERT_TRUE(waitFor([&] { return d_->stats().asserts == 2; }, 10s));
  EXPECT_EQ(d_->stats().heals, 1);
  EXPECT_THAT(logLines(), ::testing::Contains(HasSubstr(
                              "msg=\"gateway changed; re-asserting routes\" from=192.168.1.1 to=192.168.1.254 gen=1")));
  EXPECT_NE(routeTable().find("10.0.0.0/8 gateway 192.168.1.254"), std::string::npos) << routeTable();
}

// The stop clears the routes before it cancels the run: the run's own
// disconnected callback, late for its generation, repeats no clean-up, so
// the stop ends as soon as the run does.
TEST_F(SupervisionWithRoutes, AStopCleansUpOnceAndDoesNotWaitForASecondCleanUp) {
  // With china_direct on, the stop logs "routing cleared" once. No "split-default cleared" from a
  // second clean-up and no stop time-out appear, and the table ends up empty.
  writeYaml("china_direct: true\n");
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }, 30s));
  d_->stopTunnel();
  auto lines = logLines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("msg=\"routing cleared\"")));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("split-default cleared"))));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("tunnel stop timed out"))));
  EXPECT_EQ(routeTable(), "");
}

// A route the connect's batch could not put in place: the watcher's first
// tick asserts the batch once more, which repairs it.
TEST_F(SupervisionWithRoutes, TheFirstGatewayTickAfterAConnectRepairsAFailedBatch) {
  std::string refusal = dir_ + "/sim/route.fail";
  ASSERT_TRUE(writeFileAtomic(refusal, "10.0.0.0/8\nroute: writing to routing socket: Network is unreachable\n", 0644));
  d_->timings.gatewayTick = 20ms;
  ASSERT_TRUE(d_->startTunnel());
  ASSERT_TRUE(waitFor([&] { return d_->status().ok; }, 10s));
  ASSERT_EQ(d_->stats().asserts, 1);
  ASSERT_EQ(routeTable().find("10.0.0.0/8"), std::string::npos) << routeTable();
  std::filesystem::remove(refusal);
  d_->Boot();  // the watcher: its first tick comes once the refusal has gone
  // The watcher's first tick asserts again because the batch failed, not because the gateway
  // changed. So heals stays 0, and the route now goes through the unchanged gateway.
  ASSERT_TRUE(waitFor([&] { return d_->stats().asserts == 2; }, 10s)) << "asserts " << d_->stats().asserts;
  EXPECT_EQ(d_->stats().heals, 0);
  EXPECT_NE(routeTable().find("10.0.0.0/8 gateway 192.168.1.1"), std::string::npos) << routeTable();
}

}  // namespace
}  // namespace ostrel::daemon
