// The whole system against the local service (local-service, as scripts/run
// runs it): ostreld in the client namespace, the real Ostrel on a private
// Xvfb, driven as a person would, by pointer clicks on its window. Where to
// click and what the window shows come from the app's window probe, which
// reads the live QML. Each mode connects, carries traffic to the far web
// server from the service's egress address, switches its exit gateway and
// disconnects without leaving anything behind; the health monitor heals a
// tunnel whose edge went away and came back, and one whose daemon was
// killed, through the daemon that launchd starts again; a cancelled connect
// leaves nothing running, and a daemon killed during a disconnect or a connect
// leaves the machine's resolver and routes as they were. Screenshots of every
// connected state go to the output folder (OSTREL_SYSTEM_OUTPUT).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace ostrel::system_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kEgress = "104.28.7.1";
constexpr const char* kClientAddress = "198.18.1.1";
constexpr const char* kFarURL = "http://198.18.2.2/cdn-cgi/trace";  // web.far.test
constexpr const char* kNat64Gateway = "2602:fc59:b0:64::";
constexpr const char* kNat64Endpoint = "2602:fc59:b0:64::a29f:c601";
constexpr const char* kRunPrefix = "/tmp/ostrel-system-";
constexpr int kSocksPort = 19999;
constexpr int kHttpPort = 19998;

struct Mode {
  int segment;          // in the mode picker
  const char* tag;      // the connected card's mode tag
  const char* setting;  // "connection_mode"
};
constexpr Mode kLocalSocks{0, "Local SOCKS", "socks"};
constexpr Mode kSystemProxy{1, "System Proxy", "global_tun"};
constexpr Mode kTun{2, "TUN", "real_tun"};

// A time-stamped line in the test's output, so that a slow step shows.
void note(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "[+" << ms / 1000 << "." << (ms % 1000) / 100 << "s] " << what << std::endl;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Everything the cases share: the run folder with the local service, the X
// server and the app.
class System {
 public:
  std::string failure;  // why it could not be set up
  std::string run;
  std::string output = OSTREL_SYSTEM_OUTPUT;

  System() {
    takeDownAbandonedRuns();
    std::string tmpl = std::string(kRunPrefix) + "XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      failure = "no temporary folder";
      return;
    }
    run = tmpl;
    (void)writeFileAtomic(run + "/owner", std::to_string(getpid()), 0644);
    // Only this run's screenshots, none of an earlier failure.
    std::error_code ignored;
    std::filesystem::remove_all(output, ignored);
    std::filesystem::create_directories(output);
    RunResult up = service({"up", run, OSTREL_BIN_DIR}, 60s);
    if (!up.success()) {
      failure = "local-service up: " + up.failureText() + "\n" + up.out;
      return;
    }
    client_ = stateValue("CLIENT");
    if (std::string why = startX(); !why.empty()) {
      failure = why;
      return;
    }
    if (std::string why = startApp(); !why.empty()) failure = why;
  }

  ~System() {
    quitApp();
    if (!run.empty()) (void)service({"down", run}, 60s);
    if (!run.empty() && !keep) std::filesystem::remove_all(run);
  }

  bool keep = false;  // a failed case leaves the run folder for a look

  // SIGTERM: the app quits through its quit steps, as from its menu.
  void quitApp() {
    if (app_) {
      app_->signal(SIGTERM);
      if (!app_->waitFor(20s)) app_->signal(SIGKILL);
      app_.reset();
    }
    if (appLog_) appLog_->join();
    appLog_.reset();
  }
  // The app again, its health monitor checking every `healthTiming`
  // ("FIRST,EVERY" in milliseconds; empty: the app's own pauses).
  std::string restartApp(const std::string& healthTiming) {
    quitApp();
    return startApp(healthTiming);
  }
  // The same, unless the app runs with those pauses already.
  std::string useHealthTiming(const std::string& healthTiming) {
    return app_ && healthTiming_ == healthTiming ? "" : restartApp(healthTiming);
  }

  // ------------------------------------------------------------ the service
  RunResult service(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) const {
    RunOptions o;
    o.timeout = limit;
    return runProcess(OSTREL_LOCAL_SERVICE, args, o);
  }
  // curl in the client namespace (by address: the namespace's hosts file is
  // bound only by local-service, whose start costs a second here).
  std::string curl(const std::vector<std::string>& proxyArgs, const std::string& url = kFarURL) const {
    std::vector<std::string> args = {"netns", "exec", client_, "/usr/bin/curl", "-sS", "-m", "10"};
    args.insert(args.end(), proxyArgs.begin(), proxyArgs.end());
    args.push_back(url);
    RunOptions o;
    o.timeout = 20s;
    o.output = OutputMode::Separate;
    RunResult r = runProcess("/usr/sbin/ip", args, o);
    note("curl " + join(proxyArgs, " ") + (r.success() ? "" : ": failed"));
    return r.success() ? r.out : "curl failed: " + r.failureText() + " " + r.err;
  }
  // Programs that need nothing of the client namespace but its kernel, or
  // only files of the run, run from here: fewer processes, a faster test.
  static RunResult quick(const std::string& program, const std::vector<std::string>& args,
                         std::optional<Environment> env = std::nullopt) {
    RunOptions o;
    o.timeout = 20s;
    o.output = OutputMode::StdoutOnly;
    o.environment = std::move(env);
    return runProcess(program, args, o);
  }
  std::string ctl(const std::string& cmd) const {
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SOCK", run + "/var/run/ostrel.sock");
    return quick(run + "/usr/local/libexec/ostreld", {"ctl", cmd}, env).out;
  }
  Json daemonStatus() const {
    Json status = Json::parse(ctl("status"), nullptr, false);
    return status.is_object() ? status : Json::object();
  }
  // A daemon runs and answers, its tunnel up or not.
  bool daemonAnswers() const { return daemonStatus().contains("tunnel_on"); }
  std::string routes(const char* family = "-4") const {
    return quick("/usr/sbin/ip", {"-n", client_, family, "route", "show"}).out;
  }
  // The processes in the client namespace: pid and command line.
  std::vector<std::pair<std::string, std::string>> clientProcesses() const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pid : fields(runProcess("/usr/sbin/ip", {"netns", "pids", client_}, o).out)) {
      std::string cmdline = readFile("/proc/" + pid + "/cmdline").valueOr("");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      out.emplace_back(pid, cmdline);
    }
    return out;
  }
  // The engine's pid, "" when none runs.
  std::string enginePid() const {
    for (const auto& [pid, cmdline] : clientProcesses())
      if (cmdline.find("/vadro ") != std::string::npos) return pid;
    return "";
  }
  bool engineRunning() const { return !enginePid().empty(); }
  // The daemon's pid, "" when none runs.
  std::string daemonPid() const {
    for (const auto& [pid, cmdline] : clientProcesses())
      if (cmdline.starts_with(run + "/usr/local/libexec/ostreld -config ")) return pid;
    return "";
  }
  // A TCP listener on the port in the client namespace, as the kernel lists
  // the namespace's sockets to any process in it (ostreld here).
  bool listening(int port) const {
    std::string daemon = daemonPid();
    char port16[8];
    std::snprintf(port16, sizeof port16, ":%04X", port);
    for (const char* table : {"/net/tcp", "/net/tcp6"})
      for (const auto& line : splitLines(readFile("/proc/" + daemon + table).valueOr(""))) {
        auto f = fields(line);  // sl local_address rem_address st ...; st 0A is LISTEN
        if (f.size() > 3 && f[1].ends_with(port16) && f[3] == "0A") return true;
      }
    return false;
  }
  // The system proxy stand-in's answer to a question about every service.
  std::string networksetup(const std::vector<std::string>& question, bool switchesOnly) const {
    std::string tool = std::string(OSTREL_BIN_DIR) + "/../libexec/ostrel/networksetup";
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", run + "/sim");
    auto ask = [&](const std::vector<std::string>& args) { return quick(tool, args, env).out; };
    std::string out;
    for (const auto& service : splitLines(ask({"-listallnetworkservices"}))) {
      if (service.find('*') != std::string::npos) continue;  // the heading line, disabled services
      for (const auto& q : question) {
        for (const auto& line : splitLines(ask({q, service})))
          if (!switchesOnly || line.starts_with("Enabled:") || line.starts_with("URL:"))
            out += service + " " + q + " " + line + "\n";
      }
    }
    return out;
  }
  // Which proxies are switched on: a restore puts the switches back and may
  // leave the app's host and port behind them, switched off.
  std::string systemProxies() const {
    return networksetup({"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl"}, true);
  }
  std::string systemProxiesInFull() const {
    return networksetup({"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl"}, false);
  }
  // The resolvers the system uses, and the daemon's claim on them.
  std::string resolverState() const {
    return networksetup({"-getdnsservers"}, false) +
           (std::filesystem::exists(run + "/Library/Application Support/Ostrel/daemon/dns-claimed") ? "claimed\n"
                                                                                                 : "");
  }
  // The engine's log inside ostreld: its output, which launchd keeps.
  std::string engineLog() const { return readFile(run + "/var/log/ostreld.boot.log").valueOr(""); }
  const std::string& clientName() const { return client_; }
  std::string settings() const { return readFile(run + "/config/Ostrel/settings.json").valueOr(""); }
  std::string appLog() const { return readFile(run + "/app.log").valueOr(""); }

  // ------------------------------------------------------------ the window
  // The probe's answer; an empty object when there is none (yet).
  Json probe(const std::string& request) const {
    Json answer = probeOnce(request);
    return answer.is_object() ? answer : Json::object();
  }
  Json probeOnce(const std::string& request) const {  // null when it did not answer
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = run + "/probe.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Json();
    std::string line = request + "\n";
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return Json();
    std::string answer;
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
    return Json::parse(answer, nullptr, false);
  }
  std::string text(const std::string& path) const { return probe("item " + path).value("text", ""); }
  std::string prop(const std::string& path, const std::string& name) const {
    return probe("prop " + path + " " + name).value("value", "");
  }
  std::string title() const { return text("statusTitle"); }
  std::string detail() const { return prop("detailLine", "line"); }
  // The card's state in one line, for failure messages.
  std::string card() const {
    return "[" + title() + " | " + detail() + " | " + prop("connectButton", "title") + "]";
  }
  // Waits for cond, noting every state the card goes through meanwhile.
  bool waitCard(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
    std::string last;
    return eventually([&] {
      if (std::string now = card(); now != last) note("window: " + (last = now));
      return cond();
    }, limit);
  }
  bool waitTitle(const std::string& want, std::chrono::milliseconds limit = 60s) const {
    return waitCard([&] { return title() == want; }, limit);
  }

  // A left click in the middle of the item, as X input.
  std::string click(const std::string& path) const {
    note("click " + path);
    Json item = probe("item " + path);
    Json window = probe("window");
    if (!item.value("found", false) || !item.value("visible", false)) return "no visible item " + path;
    if (!item.value("enabled", false)) return "item " + path + " is disabled";
    int x = window.value("x", 0) + int(item.value("x", 0.0) + item.value("w", 0.0) / 2);
    int y = window.value("y", 0) + int(item.value("y", 0.0) + item.value("h", 0.0) / 2);
    RunOptions o;
    o.timeout = 10s;
    o.environment = xEnvironment();
    // From the client namespace, where the X server's abstract socket is.
    RunResult r = runProcess("/usr/sbin/ip", {"netns", "exec", client_, "/usr/bin/xdotool", "mousemove",
                                              std::to_string(x), std::to_string(y), "click", "1"},
                             o);
    return r.success() ? "" : "xdotool: " + r.failureText() + " " + r.out;
  }
  // The shown X windows named `name`, as a task bar or a window switcher
  // finds them: "WINDOW=…", "X=…", "Y=…", "WIDTH=…", "HEIGHT=…" lines each.
  std::string windowsNamed(const std::string& name) const {
    RunOptions o;
    o.timeout = 10s;
    o.environment = xEnvironment();
    o.output = OutputMode::StdoutOnly;
    return runProcess("/usr/sbin/ip",
                      {"netns", "exec", client_, "/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                       "^" + name + "$", "getwindowgeometry", "--shell", "%@"},
                      o)
        .out;
  }
  // The window, once its colour animations (a fraction of a second) have
  // run, into the output folder.
  void screenshot(const std::string& name) const {
    std::this_thread::sleep_for(800ms);
    std::string file = output + "/" + name + ".png";
    EXPECT_TRUE(probe("grab " + file).value("ok", false)) << file;
  }

 private:
  std::string stateValue(const std::string& key) const {
    for (const auto& line : splitLines(readFile(run + "/service/state").valueOr("")))
      if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return "";
  }

  Environment xEnvironment() const {
    Environment env = currentEnvironment();
    setEnv(env, "DISPLAY", display_);
    return env;
  }

  // A run whose test was killed (a time-out) left its service up; the next
  // run takes it down. (A failed case's folder, taken down, stays.)
  void takeDownAbandonedRuns() const {
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      std::string dir = entry.path().string();
      if (!dir.starts_with(kRunPrefix) || !std::filesystem::exists(dir + "/service/state")) continue;
      auto owner = parseInt(trim(readFile(dir + "/owner").valueOr("")));
      if (!owner || ::kill(pid_t(*owner), 0) == 0 || errno != ESRCH) continue;
      RunOptions o;
      o.timeout = 60s;
      (void)runProcess(OSTREL_LOCAL_SERVICE, {"down", dir}, o);
      std::filesystem::remove_all(dir);
    }
  }

  // In the client namespace, so that the service's `down` ends it too.
  std::string startX() {
    RunResult x = service({"xvfb", run});
    if (!x.success()) return "Xvfb: " + x.failureText() + " " + x.out;
    display_ = trim(x.out);
    return "";
  }

  std::string startApp(const std::string& healthTiming = "") {
    // China direct routing makes every route batch a hundred route(8) runs
    // more, each a process here; it has tests of its own.
    if (!std::filesystem::exists(run + "/config/Ostrel/settings.json") &&
        (!mkdirAll(run + "/config/Ostrel", 0700) ||
         !writeFileAtomic(run + "/config/Ostrel/settings.json", "{\"china_direct\": false}\n", 0600)))
      return "cannot write the settings";
    Environment env = xEnvironment();
    // Quitting does not wait for probes under way; a sanitized app's leak
    // report at exit is not this test's business.
    std::string asan = getEnv(env, "ASAN_OPTIONS").value_or("");
    setEnv(env, "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "detect_leaks=0");
    Child::Options o;
    o.environment = env;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::ToStdout;
    std::vector<std::string> args = {"app", run, "env", "QT_QPA_PLATFORM=xcb", "OSTREL_UI_PROBE=" + run + "/probe.sock"};
    if (!healthTiming.empty()) args.push_back("OSTREL_HEALTH_TIMING_MS=" + healthTiming);
    healthTiming_ = healthTiming;
    args.push_back(std::string(OSTREL_BIN_DIR) + "/Ostrel");
    auto app = Child::spawn(OSTREL_LOCAL_SERVICE, args, o);
    if (!app) return "Ostrel: " + app.error().message();
    app_.emplace(std::move(app).value());
    appLog_.emplace([fd = app_->takeStdout(), file = run + "/app.log"] {
      std::ofstream out(file);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.write(buf, n).flush();
    });
    if (!eventually([&] { return probe("window").value("shown", false); }, 60s))
      return "the window did not come up:\n" + appLog();
    return "";
  }

  std::string client_, display_, healthTiming_;
  std::optional<Child> app_;
  std::optional<std::thread> appLog_;
};

System* sys = nullptr;

class WholeSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    sys = new System;
  }
  static void TearDownTestSuite() {
    delete sys;
    sys = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the whole-system test needs root (network namespaces, a TUN device, routes): run it as root";
    ASSERT_TRUE(sys->failure.empty()) << sys->failure;
    // Every case starts from a disconnected app with the edge up, whatever
    // the one before left.
    (void)sys->service({"edge", "start", sys->run});
    std::string button = sys->prop("connectButton", "title");
    if (button == "Disconnect" || button == "Cancel") (void)sys->click("connectButton");
    ASSERT_TRUE(eventually([] { return sys->prop("connectButton", "title") == "Connect"; }, 30s)) << sys->card();
    ASSERT_EQ(sys->click("navOverview/tapArea"), "");
  }
  void TearDown() override {
    if (HasFailure()) {
      sys->keep = true;
      sys->screenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::cerr << "run folder kept: " << sys->run << "\n--- app log (tail) ---\n"
                << sys->appLog().substr(sys->appLog().size() > 6000 ? sys->appLog().size() - 6000 : 0) << "\n";
    }
  }

  // Chooses the mode while disconnected.
  void choose(const Mode& mode) {
    ASSERT_EQ(sys->click("modePicker/segment" + std::to_string(mode.segment)), "");
    ASSERT_TRUE(eventually([&] { return sys->prop("modePicker", "selection") == std::to_string(mode.segment); }, 10s));
    if (mode.segment != kLocalSocks.segment) {  // the default, which may never have been written
      EXPECT_NE(sys->settings().find(std::string("\"") + mode.setting + "\""), std::string::npos) << sys->settings();
    }
  }
  void connect(const Mode& mode) {
    ASSERT_EQ(sys->click("connectButton"), "");
    ASSERT_TRUE(sys->waitTitle("Connected")) << sys->card() << "\n" << sys->appLog();
    EXPECT_EQ(sys->text("modeTag"), mode.tag);
    // The exit the trace page reported: the service's egress, through WARP.
    EXPECT_TRUE(eventually([] { return sys->detail() == std::string(kEgress) + " · US/SJC · warp=on"; }, 20s))
        << sys->card();
  }
  void disconnect() {
    ASSERT_EQ(sys->prop("connectButton", "title"), "Disconnect");
    ASSERT_EQ(sys->click("connectButton"), "");
    ASSERT_TRUE(sys->waitTitle("Disconnected", 30s)) << sys->card();
  }
  // The far web server saw the request come from the egress address. In
  // the TUN mode a request may meet the daemon re-asserting its routes
  // (each deleted and added again) and go past the tunnel: one more try.
  static void expectThroughTheService(const std::vector<std::string>& how) {
    std::string want = std::string("ip=") + kEgress + "\n";
    std::string page = sys->curl(how);
    if (page.find(want) == std::string::npos) {
      note("retried after: " + page.substr(0, page.find("\nts=")));
      std::this_thread::sleep_for(1s);
      page = sys->curl(how);
    }
    EXPECT_NE(page.find(want), std::string::npos) << join(how, " ") << ":\n" << page;
    EXPECT_NE(page.find("warp=on\n"), std::string::npos) << join(how, " ") << ":\n" << page;
  }
  // Switches to the NAT64 gateway and back through the exit panel while
  // connected; check() runs while the NAT64 gateway is in use.
  //
  // The switch shows connected 0.6 s after it asked for the restart; in the
  // TUN mode the daemon's tunnel may not be back by then, so the exit that
  // the switch probed at once can be the machine's own. Once the daemon is
  // up again, the exit is probed anew with the overview's refresh button, as
  // a person would.
  void switchExitGateway(const Mode& mode, const std::function<void()>& check) {
    for (const std::string gateway : {kNat64Gateway, "none"}) {
      std::string engine = sys->enginePid();
      ASSERT_EQ(sys->click("navExitNodes/tapArea"), "");
      ASSERT_TRUE(eventually([] { return sys->probe("item exitNodesSlot/gateway_none").value("visible", false); }, 10s));
      ASSERT_EQ(sys->click("exitNodesSlot/gateway_" + gateway), "");
      ASSERT_TRUE(eventually([&] { return sys->settings().find("\"" + gateway + "\"") != std::string::npos; }, 10s))
          << sys->settings();
      // The live switch goes through reconnecting back to connected.
      ASSERT_TRUE(sys->waitTitle("Connected", 60s)) << sys->card();
      if (mode.segment == kTun.segment) {
        ASSERT_TRUE(eventually([] { return sys->daemonStatus().value("ok", false); }, 60s)) << sys->ctl("status");
      } else {
        // The proxy modes start the engine again for the new gateway.
        EXPECT_NE(sys->enginePid(), engine);
        EXPECT_TRUE(sys->engineRunning());
      }
      ASSERT_EQ(sys->click("navOverview/tapArea"), "");
      ASSERT_NO_FATAL_FAILURE(refreshExit());
      if (gateway != "none") check();
    }
  }
  // The overview's refresh button until the card shows the service's exit
  // (a second try rides out a route re-assertion under way).
  void refreshExit() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_TRUE(eventually([] { return sys->prop("overviewSlot/refreshButton", "disabled") == "false"; }, 30s));
      ASSERT_EQ(sys->click("overviewSlot/refreshButton"), "");
      bool settled = sys->waitCard([] { return sys->detail().find("warp=") != std::string::npos &&
                                               sys->prop("overviewSlot/refreshButton", "disabled") == "false"; },
                                   30s);
      ASSERT_TRUE(settled) << sys->card();
      if (sys->detail() == std::string(kEgress) + " · US/SJC · warp=on") return;
    }
    ADD_FAILURE() << "the exit after the switch: " << sys->card();
  }
  // Nothing of the connection is left.
  void expectNothingLeft(const std::string& proxiesBefore, const std::string& resolverBefore) {
    EXPECT_TRUE(eventually([] { return !sys->engineRunning(); }, 10s)) << "engine pid " << sys->enginePid();
    EXPECT_FALSE(sys->listening(kSocksPort));
    EXPECT_FALSE(sys->listening(kHttpPort));
    EXPECT_EQ(sys->systemProxies(), proxiesBefore);
    std::string routes = sys->routes();
    EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("128.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("utun"), std::string::npos) << routes;
    EXPECT_EQ(sys->resolverState(), resolverBefore);
    EXPECT_FALSE(sys->daemonStatus().value("tunnel_on", true)) << sys->ctl("status");
    // Past the app, the service sees the machine itself: a leak shows as one.
    std::string direct = sys->curl({"--noproxy", "*"});
    EXPECT_NE(direct.find(std::string("ip=") + kClientAddress + "\n"), std::string::npos) << direct;
    EXPECT_NE(direct.find("warp=off\n"), std::string::npos) << direct;
  }
};

TEST_F(WholeSystem, StartsDisconnectedAndShowsTheMachinesOwnExit) {
  EXPECT_TRUE(sys->waitTitle("Disconnected", 10s)) << sys->card();
  EXPECT_EQ(sys->prop("connectButton", "title"), "Connect");
  // The exit probe of a window coming on screen reaches the local trace page
  // from the machine's own address.
  EXPECT_TRUE(eventually([] { return sys->detail() == std::string(kClientAddress) + " · US/SJC · warp=off"; }, 30s))
      << sys->card();
  // Both gateways answered the latency probe.
  EXPECT_TRUE(eventually([] { return sys->text("navExitNodes/badge").ends_with("ms"); }, 20s))
      << sys->text("navExitNodes/badge");
  sys->screenshot("disconnected");
}

TEST_F(WholeSystem, LocalSocksConnectsCarriesSwitchesAndDisconnects) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_NO_FATAL_FAILURE(choose(kLocalSocks));
  ASSERT_NO_FATAL_FAILURE(connect(kLocalSocks));
  sys->screenshot("connected-local-socks");
  expectThroughTheService({"-x", "socks5h://127.0.0.1:19999"});
  EXPECT_EQ(sys->systemProxies(), proxies);  // this mode leaves them alone
  ASSERT_NO_FATAL_FAILURE(
      switchExitGateway(kLocalSocks, [] { expectThroughTheService({"-x", "socks5h://127.0.0.1:19999"}); }));
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
}

TEST_F(WholeSystem, SystemProxyConnectsCarriesSwitchesAndDisconnects) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_NO_FATAL_FAILURE(choose(kSystemProxy));
  ASSERT_NO_FATAL_FAILURE(connect(kSystemProxy));
  sys->screenshot("connected-system-proxy");
  expectThroughTheService({"-x", "socks5h://127.0.0.1:19999"});
  expectThroughTheService({"-x", "http://127.0.0.1:19998"});
  EXPECT_NE(sys->systemProxies(), proxies);
  std::string full = sys->systemProxiesInFull();
  EXPECT_NE(full.find("-getwebproxy Enabled: Yes"), std::string::npos) << full;
  EXPECT_NE(full.find("-getwebproxy Port: 19998"), std::string::npos) << full;
  ASSERT_NO_FATAL_FAILURE(
      switchExitGateway(kSystemProxy, [] { expectThroughTheService({"-x", "http://127.0.0.1:19998"}); }));
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
}

TEST_F(WholeSystem, TunConnectsCarriesSwitchesAndDisconnects) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  sys->screenshot("connected-tun");
  expectThroughTheService({"--noproxy", "*"});
  expectThroughTheService({"-x", "socks5h://127.0.0.1:19999"});
  std::string routes = sys->routes();
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun"), std::string::npos) << routes;
  EXPECT_NE(routes.find("162.159.198.1 via 198.18.1.2"), std::string::npos) << routes;
  // The daemon's DNS proxy answers, through the tunnel to the service's DoH.
  EXPECT_TRUE(eventually([] {
    return trim(sys->quick("/usr/sbin/ip", {"netns", "exec", sys->clientName(), "/usr/bin/kdig", "+short",
                                           "+time=2", "@127.0.0.1", "web.far.test"})
                    .out) == "198.18.2.2";
  }, 20s));
  EXPECT_NE(sys->resolverState(), resolver);
  ASSERT_NO_FATAL_FAILURE(switchExitGateway(kTun, [] {
    // The tunnel now goes to the endpoint through the NAT64 gateway's relay.
    std::string dialled = std::string("Establishing MASQUE connection to [") + kNat64Endpoint + "]:443";
    EXPECT_NE(sys->engineLog().rfind(dialled), std::string::npos) << sys->engineLog();
    std::string routes6 = sys->routes("-6");
    EXPECT_NE(routes6.find(std::string(kNat64Endpoint) + " via fd17:17:1::2"), std::string::npos) << routes6;
    expectThroughTheService({"--noproxy", "*"});
  }));
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
}

TEST_F(WholeSystem, TunHealsOnceTheEdgeIsBack) {
  // Heal within seconds: a check 3 s after a connect, then every 6 s. (Only
  // here: with such pauses two checks may fall into two quick exit switches
  // and heal in the middle of the second.)
  ASSERT_EQ(sys->restartApp("3000,6000"), "");
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  ASSERT_TRUE(sys->service({"edge", "stop", sys->run}).success());
  // Two failed checks in a row start the self-heal. The engine hears of the
  // lost edge only from QUIC's idle time-out, so a check first sees its trace
  // request time out (12 s each).
  ASSERT_TRUE(sys->waitTitle("Reconnecting", 60s)) << sys->card();
  sys->screenshot("healing-tun");
  ASSERT_TRUE(sys->service({"edge", "start", sys->run}).success());
  ASSERT_TRUE(eventually([] { return sys->title() == "Connected" && sys->detail().find("warp=on") != std::string::npos; },
                         60s))
      << sys->card();
  expectThroughTheService({"--noproxy", "*"});
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
}

// ostreld killed with -9 while connected in TUN: launchd starts it again
// (KeepAlive), the health monitor finds the new daemon's tunnel down and
// heals through it, and a disconnect then leaves nothing of either daemon:
// no resolver claim or its marker, no route.
TEST_F(WholeSystem, TunHealsThroughTheDaemonThatLaunchdStartsAgain) {
  ASSERT_EQ(sys->useHealthTiming("3000,6000"), "");
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  std::string routes4 = sys->routes("-4"), routes6 = sys->routes("-6");
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  std::string first = sys->daemonPid();
  ASSERT_FALSE(first.empty());
  note("kill -9 ostreld " + first);
  const auto killed = std::chrono::steady_clock::now();
  auto since = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    return std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100) + " s";
  };
  ASSERT_EQ(::kill(pid_t(parseInt(first).value_or(0)), SIGKILL), 0);
  // It ran for longer than launchd's throttle: started again at once.
  ASSERT_TRUE(eventually([&] { return sys->daemonPid() != first && sys->daemonAnswers(); }, 15s));
  note("ostreld " + sys->daemonPid() + " answers, " + since() + " after the kill");
  // Only a heal starts the new daemon's tunnel.
  ASSERT_TRUE(sys->waitCard([] { return sys->title() == "Connected" && sys->detail().find("warp=on") != std::string::npos &&
                                      sys->daemonStatus().value("connected", false); },
                            60s))
      << sys->card() << "\n" << sys->ctl("status");
  note("connected with warp=on again, " + since() + " after the kill");
  expectThroughTheService({"--noproxy", "*"});
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
  EXPECT_EQ(sys->routes("-4"), routes4);
  EXPECT_EQ(sys->routes("-6"), routes6);
}

// The daemon killed while connected in TUN and the app disconnected at
// once: the next connect runs through the daemon that launchd started
// again, as the first one did, with the client's own gateway to route the
// tunnel's endpoint by.
TEST_F(WholeSystem, TunConnectsAgainAfterTheDaemonWasKilled) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  std::string first = sys->daemonPid();
  ASSERT_FALSE(first.empty());
  note("kill -9 ostreld " + first);
  ASSERT_EQ(::kill(pid_t(parseInt(first).value_or(0)), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return sys->daemonPid() != first && sys->daemonAnswers(); }, 15s));
  // Its start gave the resolver back: lookups work until a tunnel claims it again.
  EXPECT_EQ(sys->resolverState(), resolver);
  ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  std::string second = sys->daemonPid();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  expectThroughTheService({"--noproxy", "*"});
  std::string routes = sys->routes();
  EXPECT_NE(routes.find("0.0.0.0/1 dev utun"), std::string::npos) << routes;
  EXPECT_NE(routes.find("162.159.198.1 via 198.18.1.2"), std::string::npos) << routes;
  ASSERT_NO_FATAL_FAILURE(disconnect());
  expectNothingLeft(proxies, resolver);
}

TEST_F(WholeSystem, CancelDuringAConnectLeavesNothingRunning) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  // Without the edge the engine waits for its tunnel: the connect stays under way.
  ASSERT_TRUE(sys->service({"edge", "stop", sys->run}).success());
  ASSERT_NO_FATAL_FAILURE(choose(kLocalSocks));
  ASSERT_EQ(sys->click("connectButton"), "");
  ASSERT_TRUE(eventually([] { return sys->engineRunning(); }, 30s)) << sys->card();
  EXPECT_EQ(sys->title(), "Connecting");
  ASSERT_EQ(sys->prop("connectButton", "title"), "Cancel");
  ASSERT_EQ(sys->click("connectButton"), "");
  EXPECT_TRUE(sys->waitTitle("Disconnected", 30s)) << sys->card();
  expectNothingLeft(proxies, resolver);
  ASSERT_TRUE(sys->service({"edge", "start", sys->run}).success());
}

// ostreld killed with -9 in the middle of the stop of a TUN disconnect, its
// route(8) held at the first private network, the resolver not given back
// yet: the daemon that launchd starts again gives both back before it
// answers, and the card says "Disconnected" only then. While that daemon's
// own start is held up as well, the card keeps saying "Disconnecting…".
TEST_F(WholeSystem, ADaemonKilledDuringADisconnectLeavesTheMachineAsItWas) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  std::string routes4 = sys->routes("-4"), routes6 = sys->routes("-6");
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_NO_FATAL_FAILURE(connect(kTun));
  ASSERT_NE(sys->resolverState(), resolver);
  const std::string hang = sys->run + "/sim/route.hang";
  ASSERT_TRUE(writeFileAtomic(hang, "delete -net 10.0.0.0/8\n", 0644));
  std::string first = sys->daemonPid();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(sys->prop("connectButton", "title"), "Disconnect");
  ASSERT_EQ(sys->click("connectButton"), "");
  ASSERT_TRUE(eventually([&] {
    return readFile(sys->run + "/sim/route.log").valueOr("").find(R"("delete","-net","10.0.0.0/8")") !=
           std::string::npos;
  }, 15s)) << sys->card();
  note("kill -9 ostreld " + first + " during its stop");
  ASSERT_EQ(::kill(pid_t(parseInt(first).value_or(0)), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  bool saidDisconnected = false;
  (void)sys->waitCard([&] { return (saidDisconnected |= sys->title() == "Disconnected"); }, 2s);
  EXPECT_FALSE(saidDisconnected) << "while the next daemon has given back nothing: " << sys->card() << "\n"
                                 << sys->resolverState() << sys->routes();
  std::filesystem::remove(hang);
  std::string resolverThen, routesThen;
  ASSERT_TRUE(sys->waitCard([&] {
    if (sys->title() != "Disconnected") return false;
    resolverThen = sys->resolverState();
    routesThen = sys->routes("-4");
    return true;
  }, 45s)) << sys->card();
  EXPECT_EQ(resolverThen, resolver);
  EXPECT_EQ(routesThen, routes4);
  std::this_thread::sleep_until(killed + 5s);
  note("5 s after the kill, the resolver: " + sys->resolverState());
  EXPECT_EQ(sys->title(), "Disconnected");
  expectNothingLeft(proxies, resolver);
  EXPECT_EQ(sys->routes("-4"), routes4);
  EXPECT_EQ(sys->routes("-6"), routes6);
}

// ostreld killed with -9 during a TUN connect, once it has pinned the
// tunnel's endpoint to the physical gateway: the daemon that launchd starts
// again has removed the pin by the time it answers, and the connect, then
// cancelled, leaves the routes and the resolver as they were.
TEST_F(WholeSystem, ADaemonKilledDuringAConnectLeavesNoRouteBehind) {
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  std::string routes4 = sys->routes("-4"), routes6 = sys->routes("-6");
  // Without the edge the tunnel does not come up: the connect stays under way.
  ASSERT_TRUE(sys->service({"edge", "stop", sys->run}).success());
  ASSERT_NO_FATAL_FAILURE(choose(kTun));
  ASSERT_EQ(sys->click("connectButton"), "");
  ASSERT_TRUE(eventually([] { return sys->routes().find("162.159.198.1 via 198.18.1.2") != std::string::npos; },
                         30s))
      << sys->card() << "\n" << sys->routes();
  std::string first = sys->daemonPid();
  ASSERT_FALSE(first.empty());
  note("kill -9 ostreld " + first + " during a connect");
  ASSERT_EQ(::kill(pid_t(parseInt(first).value_or(0)), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return sys->daemonPid() != first && sys->daemonAnswers(); }, 15s));
  EXPECT_EQ(sys->routes("-4"), routes4);
  EXPECT_EQ(sys->resolverState(), resolver);
  ASSERT_EQ(sys->prop("connectButton", "title"), "Cancel") << sys->card();
  ASSERT_EQ(sys->click("connectButton"), "");
  EXPECT_TRUE(sys->waitTitle("Disconnected", 30s)) << sys->card();
  ASSERT_TRUE(sys->service({"edge", "start", sys->run}).success());
  expectNothingLeft(proxies, resolver);
  EXPECT_EQ(sys->routes("-4"), routes4);
  EXPECT_EQ(sys->routes("-6"), routes6);
}

TEST_F(WholeSystem, TheWindowCarriesTheAppsName) {
  Json window = sys->probe("window");
  ASSERT_TRUE(window.value("shown", false));
  std::string size = "WIDTH=" + std::to_string(window.value("w", 0)) + "\nHEIGHT=" + std::to_string(window.value("h", 0));
  std::string named = sys->windowsNamed("Ostrel");
  EXPECT_NE(named.find(size), std::string::npos) << "the main window (" << size << ") among those named Ostrel:\n"
                                                 << named;
}

// A web proxy of the person's own, then System Proxy, then the app killed
// with -9 while connected: its proxies stay pointed at the relay that died
// with it. The relaunched app gives the person's proxy back before any
// connect, and a connect and a disconnect after it (the engine the dead app
// left behind adopted or replaced) end with it in place too; nothing points
// at the app's ports.
TEST_F(WholeSystem, SystemProxyGivesThePersonsOwnProxyBackAfterACrash) {
  const std::string tool = std::string(OSTREL_BIN_DIR) + "/../libexec/ostrel/networksetup";
  Environment env = currentEnvironment();
  setEnv(env, "OSTREL_SIM_DIR", sys->run + "/sim");
  auto networksetup = [&](const std::vector<std::string>& args) { return System::quick(tool, args, env); };
  ASSERT_TRUE(networksetup({"-setwebproxy", "Wi-Fi", "10.0.0.5", "3128"}).success());
  // The person's web proxy is on, and nothing is on at the app's host.
  auto ownProxyInPlace = [&] {
    for (const char* q : {"-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl"}) {
      std::string out = networksetup({q, "Wi-Fi"}).out;
      bool ours = out.find("Server: 127.0.0.1\n") != std::string::npos ||
                  out.find("URL: http://127.0.0.1:") != std::string::npos;
      if (ours && out.find("Enabled: Yes") != std::string::npos) return false;
    }
    return networksetup({"-getwebproxy", "Wi-Fi"}).out.starts_with("Enabled: Yes\nServer: 10.0.0.5\nPort: 3128\n");
  };
  std::string proxies = sys->systemProxies(), resolver = sys->resolverState();
  ASSERT_TRUE(ownProxyInPlace()) << sys->systemProxiesInFull();

  ASSERT_NO_FATAL_FAILURE(choose(kSystemProxy));
  ASSERT_NO_FATAL_FAILURE(connect(kSystemProxy));
  std::string connected = sys->systemProxiesInFull();
  ASSERT_NE(connected.find("-getwebproxy Port: " + std::to_string(kHttpPort)), std::string::npos) << connected;

  std::string app;
  for (const auto& [pid, cmdline] : sys->clientProcesses())
    if (cmdline.starts_with(std::string(OSTREL_BIN_DIR) + "/Ostrel ")) app = pid;
  ASSERT_FALSE(app.empty());
  note("kill -9 Ostrel " + app);
  ASSERT_EQ(::kill(pid_t(parseInt(app).value_or(0)), SIGKILL), 0);
  // What the dead app left: the web proxy on the relay's port, where
  // nothing listens once the process is gone.
  EXPECT_TRUE(eventually([] { return !sys->listening(kHttpPort); }, 10s));
  EXPECT_NE(sys->systemProxiesInFull().find("-getwebproxy Port: " + std::to_string(kHttpPort)), std::string::npos);

  ASSERT_EQ(sys->restartApp(""), "");
  EXPECT_TRUE(sys->waitTitle("Disconnected", 10s)) << sys->card();
  EXPECT_TRUE(eventually(ownProxyInPlace, 20s)) << sys->systemProxiesInFull();
  EXPECT_EQ(sys->systemProxies(), proxies);

  ASSERT_NO_FATAL_FAILURE(connect(kSystemProxy));
  expectThroughTheService({"-x", "http://127.0.0.1:19998"});
  ASSERT_NO_FATAL_FAILURE(disconnect());
  EXPECT_TRUE(ownProxyInPlace()) << sys->systemProxiesInFull();
  expectNothingLeft(proxies, resolver);
  (void)networksetup({"-setwebproxystate", "Wi-Fi", "off"});
}

}  // namespace
}  // namespace ostrel::system_test
