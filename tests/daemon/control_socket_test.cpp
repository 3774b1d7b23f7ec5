// The control socket of a real ostreld process: framing, the command table
// and its reply texts, and the configuration file behind the commands.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_parse.h"
#include "daemon/config_file.h"
#include "daemon/control_server.h"
#include "daemon/daemon.h"
#include "daemon/protocol.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ostrel::testing::DaemonProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ControlSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new DaemonProcess(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { std::filesystem::remove(daemon_->configPath()); }

  static json ask(const std::string& line) { return json::parse(daemon_->request(line)); }
  static daemon::FileConfig file() { return daemon::loadFileConfigE(daemon_->configPath()).first; }

  static DaemonProcess* daemon_;
};
DaemonProcess* ControlSocket::daemon_ = nullptr;

TEST_F(ControlSocket, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  auto lines = daemon_->exchange("\nnot json\n[1]\n{\"cmd\":5}\n{\"cmd\":\"ping\"}\n");
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    json r = json::parse(lines[i]);
    EXPECT_EQ(r["ok"], false);
    EXPECT_THAT(r["msg"].get<std::string>(), StartsWith("bad json: "));
    EXPECT_FALSE(r.contains("status")) << lines[i];
  }
  EXPECT_EQ(json::parse(lines[4])["msg"], "pong");
}

TEST_F(ControlSocket, UnknownCommandsNameWhatWasSent) {
  EXPECT_EQ(daemon_->request("{}"), R"({"ok":false,"msg":"unknown cmd: "})");
  EXPECT_EQ(daemon_->request(R"({"cmd":"PING"})"), R"({"ok":false,"msg":"unknown cmd: PING"})");
  EXPECT_EQ(daemon_->request(R"({"cmd":"x","other":1})"), R"({"ok":false,"msg":"unknown cmd: x"})");
}

TEST_F(ControlSocket, RecordsCarryTheirKeysInOrder) {
  json ping = ask(R"({"cmd":"ping","args":["ignored"]})");
  EXPECT_EQ(ping["msg"], "pong");
  // Key order is part of the protocol: read the raw line.
  std::string raw = daemon_->request(R"({"cmd":"status"})");
  EXPECT_THAT(raw, StartsWith(R"({"ok":true,"status":{"ok":false,"tunnel_on":false,"connected":false,"tun_iface":"","dns_mode":"cloudflare","dns_running":false,"listen":"127.0.0.1:0","vadro_config":")"));
  EXPECT_THAT(raw, HasSubstr(R"(,"route_gen":0,"version":"0.3.1"}})"));

  json stats = ask(R"({"cmd":"stats"})");
  EXPECT_FALSE(stats.contains("msg"));
  EXPECT_TRUE(stats.contains("status"));
  std::string rawStats = daemon_->request(R"({"cmd":"stats"})");
  EXPECT_THAT(rawStats, HasSubstr(R"("stats":{"uptime_sec":)"));
  EXPECT_THAT(rawStats, HasSubstr(R"(,"reconnects":0,"asserts":0,"heals":0,"dns_queries":0,"dns_pins":0,"direct_pins":0})"));
}

TEST_F(ControlSocket, PipelinedRequestsAreAnsweredInOrder) {
  auto lines = daemon_->exchange("{\"cmd\":\"ping\"}\n{\"cmd\":\"nope\"}\r\n{\"cmd\":\"status\"}");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["msg"], "pong");
  EXPECT_EQ(json::parse(lines[1])["msg"], "unknown cmd: nope");  // CR before LF dropped
  // The last line had no LF: answered once we shut our writing side.
  EXPECT_EQ(json::parse(lines[2])["ok"], true);
}

TEST_F(ControlSocket, ALineLongerThanOneMebibyteEndsTheConnection) {
  std::string bytes = "{\"cmd\":\"ping\"}\n" + std::string(2 * 1024 * 1024, 'x') + "\n{\"cmd\":\"ping\"}\n";
  auto lines = daemon_->exchange(bytes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["msg"], "pong");

  // A line that just fits is served.
  std::string fits = R"({"cmd":"x","pad":")" + std::string(1024 * 1024 - 100, 'p') + "\"}";
  auto padded = daemon_->exchange(fits + "\n");
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_EQ(json::parse(padded[0])["msg"], "unknown cmd: x");
}

// The parser would stop at a NUL and answer what stands before it.
TEST_F(ControlSocket, ANulByteMakesTheLineBadJson) {
  using namespace std::string_literals;
  uint64_t gen = ask(R"({"cmd":"status"})")["status"]["route_gen"];
  for (const std::string& line : {R"({"cmd":"ping"})"s + '\0' + R"({"cmd":"stop"})", '\0' + R"({"cmd":"stop"})"s,
                                  R"({"cmd":"stop"})"s + '\0', R"({"cmd":"st)"s + '\0' + R"(op"})",
                                  R"({"cmd":"stop"} )"s + '\0' + " "}) {
    std::string reply = daemon_->request(line);
    ASSERT_FALSE(reply.empty());
    json r = json::parse(reply);
    EXPECT_EQ(r["ok"], false) << reply;
    EXPECT_THAT(r["msg"].get<std::string>(), StartsWith("bad json: ")) << reply;
    EXPECT_FALSE(r.contains("status")) << reply;
  }
  EXPECT_EQ(ask(R"({"cmd":"status"})")["status"]["route_gen"], gen) << "no stop ran";
}

// Nesting far beyond any command is refused where it is found, so that a
// line of brackets costs neither the time nor the memory of a tree.
TEST_F(ControlSocket, NestingIsBoundedFarAboveAnyCommand) {
  auto nested = [](int depth) {  // the object is one level
    return R"({"cmd":"ping","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(ask(nested(kMaxJsonDepth))["msg"], "pong");
  const std::string refused = "bad json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  EXPECT_EQ(ask(nested(kMaxJsonDepth + 1))["msg"], refused);
  EXPECT_EQ(ask(std::string(daemon::kMaxLine - 1, '['))["msg"], refused);
  EXPECT_EQ(ask(R"({"cmd":"ping","args":[["x"]]})")["msg"],
            "bad json: cannot unmarshal array into field args of type string");
}

// Bytes the daemon has not read yet from our side of fd.
int unreadByPeer(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Long lines draw on one budget for all connections: a line that finds it
// spent ends its connection unanswered, and a served line gives its share back.
TEST_F(ControlSocket, LongLinesShareOneBudget) {
  const size_t share = daemon::kMaxLine - daemon::kInitialLineBuffer;  // what one longest line borrows
  const size_t fit = daemon::kLineBudget / share;
  const std::string head = R"({"cmd":"x","pad":")" + std::string(daemon::kMaxLine - 3 - 18, 'p');
  const std::string tail = "\"}\n";
  std::vector<UniqueFd> conns;
  std::vector<bool> open;
  for (size_t i = 0; i < fit + 2; ++i) {
    conns.push_back(ostrel::testing::dialUnix(daemon_->sock()));
    ostrel::testing::sendAll(conns.back().get(), head);
    // Until the daemon has read it all or closed the connection.
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && unreadByPeer(conns.back().get()) > 0 && std::chrono::steady_clock::now() < end) {
      char c;
      closed = ::recv(conns.back().get(), &c, 1, MSG_DONTWAIT) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    open.push_back(!closed && unreadByPeer(conns.back().get()) == 0);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ostrel::testing::sendAll(conns[i].get(), tail);
    ::shutdown(conns[i].get(), SHUT_WR);
    auto lines = ostrel::testing::readLinesToEnd(conns[i].get());
    if (i < fit) {
      EXPECT_TRUE(open[i]) << i;
      ASSERT_EQ(lines.size(), 1u) << i;
      EXPECT_EQ(json::parse(lines[0])["msg"], "unknown cmd: x");
    } else {
      EXPECT_TRUE(lines.empty()) << i << ": beyond the budget";
    }
  }
  // Every share came back.
  for (size_t i = 0; i < fit; ++i) {
    conns[i] = ostrel::testing::dialUnix(daemon_->sock());
    ostrel::testing::sendAll(conns[i].get(), head);
  }
  for (size_t i = 0; i < fit; ++i) {
    ostrel::testing::sendAll(conns[i].get(), tail);
    EXPECT_EQ(ostrel::testing::readLines(conns[i].get(), 1).size(), 1u) << i;
  }
}

TEST_F(ControlSocket, ExcludeTrimsStoresOnceAndEchoesTheArgument) {
  json r = ask(R"({"cmd":"exclude","args":[" 192.0.2.7 "]})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["msg"], "exclude  192.0.2.7 ");
  EXPECT_EQ(r["status"]["excludes"], json::array({"192.0.2.7"}));
  EXPECT_EQ(file().Excludes, std::vector<std::string>{"192.0.2.7"});

  struct stat before{}, after{};
  stat(daemon_->configPath().c_str(), &before);
  usleep(20000);
  EXPECT_EQ(ask(R"({"cmd":"exclude","args":["192.0.2.7"]})")["ok"], true);
  stat(daemon_->configPath().c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "a duplicate must not rewrite the file";

  EXPECT_EQ(ask(R"({"cmd":"exclude","args":["Example.COM"]})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"include","args":["example.com"]})")["msg"], "include example.com");
  EXPECT_EQ(file().Excludes, (std::vector<std::string>{"192.0.2.7", "Example.COM"}));
  EXPECT_EQ(ask(R"({"cmd":"include","args":[" 192.0.2.7"]})")["ok"], true);
  EXPECT_EQ(file().Excludes, std::vector<std::string>{"Example.COM"});
}

TEST_F(ControlSocket, UsageTextsCarryNoStatus) {
  EXPECT_EQ(daemon_->request(R"({"cmd":"exclude"})"), R"({"ok":false,"msg":"usage: exclude <ip|cidr|domain>"})");
  EXPECT_EQ(daemon_->request(R"({"cmd":"include","args":[]})"), R"({"ok":false,"msg":"usage: include <ip|cidr|domain>"})");
  EXPECT_EQ(daemon_->request(R"({"cmd":"dns"})"),
            R"({"ok":false,"msg":"usage: dns <off|cloudflare|adguard|nextdns|custom|default> [url]"})");
  EXPECT_FALSE(std::filesystem::exists(daemon_->configPath()));
}

TEST_F(ControlSocket, Nat64AndChinaDirect) {
  json r = ask(R"({"cmd":"nat64"})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("msg"));
  EXPECT_EQ(ask(R"({"cmd":"nat64","args":["  2001:db8:64::  "]})")["msg"],
            "nat64 prefix saved (reconnect to apply): 2001:db8:64::");
  EXPECT_EQ(ask(R"({"cmd":"nat64"})")["msg"], "2001:db8:64::");

  EXPECT_EQ(ask(R"({"cmd":"chinadirect"})")["msg"], "off");
  for (const char* off : {"On", "yes", "1", "off"}) {
    EXPECT_EQ(ask(std::string(R"({"cmd":"chinadirect","args":[")") + off + "\"]}")["msg"], "china_direct off") << off;
    EXPECT_FALSE(file().ChinaDirect);
  }
  for (const char* on : {"on", "true"}) {
    EXPECT_EQ(ask(std::string(R"({"cmd":"chinadirect","args":[")") + on + "\"]}")["msg"], "china_direct on") << on;
    EXPECT_TRUE(file().ChinaDirect);
  }
  EXPECT_EQ(ask(R"({"cmd":"chinadirect"})")["msg"], "on");
  EXPECT_EQ(file().NAT64Prefix, "2001:db8:64::");
}

TEST_F(ControlSocket, NextDNSProfileIsStoredOnlyForAProfileId) {
  ask(R"({"cmd":"dns","args":["nextdns","abc123","extra"]})");
  EXPECT_EQ(file().DNS.Profile, "abc123");
  std::filesystem::remove(daemon_->configPath());
  for (const char* value : {"192.0.2.1", "2001:db8::1", "https://dns.example/x"}) {
    ask(std::string(R"({"cmd":"dns","args":["nextdns",")") + value + "\"]}");
    EXPECT_EQ(file().DNS.Profile, "") << value;
  }
  ask(R"({"cmd":"dns","args":["cloudflare","abc123"]})");
  EXPECT_EQ(file().DNS.Profile, "");
}

TEST_F(ControlSocket, ConcurrentEditsLoseNoChange) {
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([i] { ask(R"({"cmd":"exclude","args":["host)" + std::to_string(i) + ".example\"]}"); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(file().Excludes.size(), static_cast<size_t>(kClients));
}

TEST_F(ControlSocket, StopWithoutATunnelStillRaisesTheGeneration) {
  json first = ask(R"({"cmd":"stop"})");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["msg"], "tunnel stopped");
  json second = ask(R"({"cmd":"stop"})");
  EXPECT_EQ(second["status"]["route_gen"].get<uint64_t>(), first["status"]["route_gen"].get<uint64_t>() + 1);
}

TEST_F(ControlSocket, RefusesToWriteThroughAPlantedSymlink) {
  std::string victim = daemon_->dir() + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_directories(std::filesystem::path(daemon_->configPath()).parent_path());
  std::filesystem::create_symlink(victim, daemon_->configPath());
  json r = ask(R"({"cmd":"exclude","args":["192.0.2.9"]})");
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r.contains("status"));
  EXPECT_EQ(*readFile(victim), "precious\n");
  std::filesystem::remove(daemon_->configPath());
}

// The daemon's folder swapped for a link: nothing is read or written where
// the link points, and the log says why.
TEST_F(ControlSocket, RefusesAFolderThatIsALink) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(daemon_->configPath()).parent_path();
  const fs::path elsewhere = daemon_->dir() + "/elsewhere";
  fs::create_directories(elsewhere);
  { std::ofstream(elsewhere / "config.yml") << "nat64_prefix: 64:ff9b::\n"; }
  fs::remove_all(folder);
  fs::create_directory_symlink(elsewhere, folder);
  json r = ask(R"({"cmd":"exclude","args":["192.0.2.9"]})");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r.value("msg", ""), "open folder " + folder.string() + ": a symbolic link, refused");
  EXPECT_EQ(ask(R"({"cmd":"nat64"})").value("msg", ""), "") << "not read through the link";
  EXPECT_EQ(*readFile((elsewhere / "config.yml").string()), "nat64_prefix: 64:ff9b::\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_THAT(readFile(daemon_->logPath()).valueOr(""),
              HasSubstr("level=WARN msg=\"config file not written\" path=" + daemon_->configPath() +
                        " err=\"open folder " + folder.string() + ": a symbolic link, refused\""));
  fs::remove(folder);
}

TEST_F(ControlSocket, ADefaultRouteIsNoExclude) {
  for (const char* route : {"0.0.0.0/0", "::/0"}) {
    json r = ask(std::string(R"({"cmd":"exclude","args":[")") + route + "\"]}");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["msg"], std::string("exclude ") + route + ": a default route cannot be excluded");
    EXPECT_FALSE(r.contains("status"));
  }
  EXPECT_FALSE(std::filesystem::exists(daemon_->configPath()));
}

// An escaped NUL would make the entry act as the address before it.
TEST_F(ControlSocket, AnExcludeHoldingANulIsRefused) {
  json r = ask(R"({"cmd":"exclude","args":["10.9.8.7\u0000evil"]})");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["msg"], "exclude: entry holds a NUL byte");
  EXPECT_FALSE(r.contains("status"));
  EXPECT_FALSE(std::filesystem::exists(daemon_->configPath()));

  // One stored earlier can still be removed.
  daemon::FileConfig cfg;
  cfg.Excludes = {std::string("10.9.8.7\0evil", 13), "192.0.2.7"};
  ASSERT_TRUE(daemon::saveFileConfig(daemon_->configPath(), cfg).ok());
  r = ask(R"({"cmd":"include","args":["10.9.8.7\u0000evil"]})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(file().Excludes, std::vector<std::string>{"192.0.2.7"});
}

// A save that cannot happen is never reported as done.
TEST_F(ControlSocket, EverySaveFailsWhereTheConfigCannotBeWritten) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(daemon_->configPath()).parent_path());
  std::string victim = daemon_->dir() + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  const char* saves[] = {
      R"({"cmd":"dns","args":["adguard"]})",         R"({"cmd":"dns","args":["nextdns","abc123"]})",
      R"({"cmd":"nat64","args":["2001:db8:64::"]})", R"({"cmd":"chinadirect","args":["on"]})",
      R"({"cmd":"exclude","args":["192.0.2.9"]})",   R"({"cmd":"include","args":["192.0.2.9"]})",
  };
  json mode = ask(R"({"cmd":"status"})")["status"]["dns_mode"];
  for (bool asLink : {false, true}) {
    if (asLink) fs::create_symlink(victim, daemon_->configPath());
    else fs::create_directory(daemon_->configPath());
    for (const char* save : saves) {
      json r = ask(save);
      EXPECT_EQ(r["ok"], false) << save << (asLink ? " (link)" : " (directory)");
      EXPECT_THAT(r.value("msg", ""), HasSubstr(daemon_->configPath() + ": not a regular file")) << save;
    }
    EXPECT_EQ(ask(R"({"cmd":"status"})")["status"]["dns_mode"], mode) << "nothing was applied";
    fs::remove(daemon_->configPath());
  }
  EXPECT_EQ(*readFile(victim), "precious\n");
}

// Two long excludes would make a file larger than the daemon reads: the
// second is refused with the cause and the file stays readable, with every
// setting in it; what still fits is written.
TEST_F(ControlSocket, AChangeThatWouldMakeTheFileUnreadableIsRefused) {
  const std::string first(600 * 1024, 'a'), second(600 * 1024, 'b');
  auto line = [](const char* cmd, std::vector<std::string> args) { return json{{"cmd", cmd}, {"args", args}}.dump(); };
  ASSERT_EQ(ask(line("exclude", {first}))["ok"], true);
  const std::string tooLarge[] = {line("exclude", {second}), line("nat64", {second}),
                                  line("dns", {"custom", "https://dns.example/" + second})};
  for (const auto& request : tooLarge) {
    json r = ask(request);
    EXPECT_EQ(r["ok"], false) << request.substr(0, 30);
    EXPECT_THAT(r.value("msg", ""), StartsWith("save " + daemon_->configPath() + ": "));
    EXPECT_THAT(r.value("msg", ""), HasSubstr(" bytes, larger than the 1048576 bytes a config file may hold"));
  }
  json status = ask(R"({"cmd":"status"})");
  EXPECT_TRUE(status["status"]["excludes"] == json::array({first})) << "the file reads as it was";
  EXPECT_EQ(ask(line("chinadirect", {"on"}))["ok"], true);
  EXPECT_EQ(ask(line("include", {first}))["ok"], true);
  EXPECT_EQ(ask(line("exclude", {second}))["ok"], true);
  EXPECT_TRUE(file().Excludes == std::vector<std::string>{second});
  EXPECT_TRUE(file().ChinaDirect);
  EXPECT_THAT(readFile(daemon_->logPath()).valueOr(""),
              HasSubstr("level=WARN msg=\"config file not written\" path=" + daemon_->configPath() + " err=\"save "));
}

// A file that does not parse is logged with the place of the error, and the
// first write keeps it beside the new one, so that no setting is lost.
TEST_F(ControlSocket, ABrokenFileIsLoggedAndKeptByTheNextWrite) {
  const std::string broken = "dns:\n    mode: adguard\nnat64_prefix: 64:ff9b::\nexcludes:\n    - 192.0.2.7\n";
  std::filesystem::create_directories(std::filesystem::path(daemon_->configPath()).parent_path());
  { std::ofstream(daemon_->configPath()) << broken; }
  EXPECT_EQ(ask(R"({"cmd":"status"})")["ok"], true);
  EXPECT_EQ(ask(R"({"cmd":"exclude","args":["198.51.100.1"]})")["ok"], true);
  EXPECT_EQ(readFile(daemon_->configPath() + ".bad").valueOr(""), broken);
  EXPECT_EQ(file().Excludes, std::vector<std::string>{"198.51.100.1"});
  std::string log = readFile(daemon_->logPath()).valueOr("");
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"config file does not parse\" path=" + daemon_->configPath() +
                             " err=\"yaml: line 3, column 23: illegal map value\""));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"config file rewritten; the old one kept\" path=" +
                             daemon_->configPath() + " kept=" + daemon_->configPath() + ".bad"));
  std::filesystem::remove(daemon_->configPath() + ".bad");
}

// A FIFO planted at config.yml after the boot: every command is answered at
// once, the writers with the cause.
TEST_F(ControlSocket, APlantedFifoHoldsUpNoCommand) {
  std::filesystem::create_directories(std::filesystem::path(daemon_->configPath()).parent_path());
  ASSERT_EQ(mkfifo(daemon_->configPath().c_str(), 0644), 0);
  for (const char* line : {R"({"cmd":"status"})", R"({"cmd":"ping"})", R"({"cmd":"nat64"})",
                           R"({"cmd":"exclude","args":["192.0.2.9"]})", R"({"cmd":"stop"})"}) {
    auto began = std::chrono::steady_clock::now();
    std::string reply = daemon_->request(line);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << line;
    ASSERT_FALSE(reply.empty()) << line;
    if (std::string(line).find("exclude") != std::string::npos) {
      EXPECT_THAT(json::parse(reply).value("msg", ""), HasSubstr(": not a regular file"));
    }
  }
  EXPECT_THAT(readFile(daemon_->logPath()).valueOr(""),
              HasSubstr("level=WARN msg=\"config file unreadable\" path=" + daemon_->configPath()));
  std::filesystem::remove(daemon_->configPath());
}

// A file that cannot be read is no empty list of excludes: the status says
// why it lacks them, and still tells the rest; a ping still answers as ever.
TEST_F(ControlSocket, AStatusThatCannotReadTheFileSaysSo) {
  namespace fs = std::filesystem;
  const std::string path = daemon_->configPath();
  const int pid = daemon_->child().pid();
  auto descriptors = [pid] {
    auto dir = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<rlim_t>(std::distance(dir, fs::directory_iterator()));
  };
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string msg;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "open " + path + ": not a regular file"},
      {"a folder", [&] { fs::create_directory(path); }, "open " + path + ": not a regular file"},
      // The connection takes the one descriptor left; the folders on the
      // way to the file find none.
      {"no descriptor left",
       [&] {
         rlimit tight{descriptors() + 1, before.rlim_max};
         ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
       },
       ": too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    daemon::FileConfig cfg;
    cfg.Excludes = {"192.0.2.7"};
    ASSERT_TRUE(daemon::saveFileConfig(path, cfg));
    EXPECT_EQ(ask(R"({"cmd":"status"})")["status"]["excludes"], json::array({"192.0.2.7"}));
    fs::remove(path);
    c.spoil();
    json r = json::parse(daemon_->request(R"({"cmd":"status"})"), nullptr, false);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(r["ok"], false);
    EXPECT_THAT(r.value("msg", ""), StartsWith("load config: "));
    EXPECT_THAT(r.value("msg", ""), ::testing::EndsWith(c.msg));
    EXPECT_EQ(r["status"]["dns_mode"], "cloudflare") << r.dump();
    EXPECT_EQ(ask(R"({"cmd":"ping"})")["msg"], "pong");
    fs::remove_all(path);
  }
  json r = ask(R"({"cmd":"status"})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("msg"));
}

// Aliases that would stand for a large scalar thousands of times make a
// broken file, not a large one: the status is as small as ever, the daemon
// says why, and the next write keeps the file aside.
TEST_F(ControlSocket, AFileOfAliasesIsABrokenFileNotALargeOne) {
  std::string bomb = "x: &a " + std::string(20000, 'A') + "\nexcludes:\n";
  for (int i = 0; i < 2000; ++i) bomb += "  - *a\n";
  std::filesystem::create_directories(std::filesystem::path(daemon_->configPath()).parent_path());
  { std::ofstream(daemon_->configPath()) << bomb; }
  std::string raw = daemon_->request(R"({"cmd":"status"})");
  EXPECT_LT(raw.size(), 4096u);
  json status = json::parse(raw, nullptr, false);
  EXPECT_EQ(status["ok"], true);
  EXPECT_FALSE(status["status"].contains("excludes"));
  EXPECT_EQ(ask(R"({"cmd":"exclude","args":["198.51.100.1"]})")["ok"], true);
  EXPECT_TRUE(readFile(daemon_->configPath() + ".bad").valueOr("") == bomb);
  EXPECT_EQ(file().Excludes, std::vector<std::string>{"198.51.100.1"});
  EXPECT_THAT(readFile(daemon_->logPath()).valueOr(""),
              HasSubstr("level=WARN msg=\"config file does not parse\" path=" + daemon_->configPath() +
                        " err=\"yaml: line 3, column 5: an alias, refused\""));
  std::filesystem::remove(daemon_->configPath() + ".bad");
}

// ------------------------------------------------------- connection limits

using Clock = std::chrono::steady_clock;
using ostrel::testing::sendAll;

UniqueFd dialWithin(const std::string& sock, std::chrono::seconds wait) {
  UniqueFd fd = ostrel::testing::dialUnix(sock);
  timeval tv{wait.count(), 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string msgOf(const std::string& line) { return json::parse(line, nullptr, false).value("msg", ""); }
// The msg of the next reply line, empty when none comes in the receive time.
std::string replyMsg(int fd) {
  auto lines = ostrel::testing::readLines(fd, 1);
  return lines.empty() ? "" : msgOf(lines[0]);
}

// A ping on a connection of its own: its reply's msg, empty when none came
// within the wait.
std::string pingWithin(const std::string& sock, std::chrono::seconds wait, std::chrono::milliseconds gap = 0ms) {
  UniqueFd fd = dialWithin(sock, wait);
  for (const char* piece : {"{\"cmd\":", "\"ping\"", "}"}) {
    sendAll(fd.get(), piece);
    std::this_thread::sleep_for(gap);
  }
  sendAll(fd.get(), "\n");
  return replyMsg(fd.get());
}

size_t openDescriptors(int pid) {
  auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// Clients by the hundred that connect and say nothing, while the daemon has
// room for few descriptors beyond the cap: it serves no more than the cap at
// once, and a client that talks, at once or in pieces while more silent ones
// arrive, is answered.
TEST(ControlSocketCrowd, SilentClientsBeyondTheCapHoldUpNoClientThatTalks) {
  DaemonProcess d;
  ASSERT_EQ(pingWithin(d.sock(), 10s), "pong");
  const int pid = d.child().pid();
  const size_t open = openDescriptors(pid);
  rlimit limit{open + daemon::kMaxConnections + 16, open + daemon::kMaxConnections + 16};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < daemon::kMaxConnections + 48; ++i) silent.push_back(ostrel::testing::dialUnix(d.sock()));
  EXPECT_EQ(pingWithin(d.sock(), 10s), "pong");
  std::thread more([&] {  // arriving while the next client talks slowly
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      silent.push_back(ostrel::testing::dialUnix(d.sock()));
    }
  });
  EXPECT_EQ(pingWithin(d.sock(), 10s, 300ms), "pong") << "in pieces";
  more.join();
  EXPECT_LE(openDescriptors(pid), open + daemon::kMaxConnections + 1);
  EXPECT_EQ(readFile(d.logPath()).valueOr("").find("accept failed"), std::string::npos) << readFile(d.logPath()).valueOr("");
}

// An in-process daemon whose control server runs with short limits.
class ControlLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ostrel::testing::makeTempDir("ctllimits");
    setenv("OSTREL_SIM_DIR", (dir_ + "/sim").c_str(), 1);  // the stat stand-in's state
    d_ = daemon::Daemon::New(dir_ + "/daemon/config.yml", dir_ + "/config.json", sock(), "127.0.0.1:0", false,
                             std::make_shared<const Logger>([](std::string_view) {}));
  }
  void TearDown() override {
    if (holder_.joinable()) release();
    if (server_) server_->stop();
    if (accepting_.joinable()) accepting_.join();
    server_.reset();
    d_.reset();
    std::filesystem::remove_all(dir_);
  }
  void serve(daemon::ConnectionLimits limits) {
    server_ = std::make_unique<daemon::ControlServer>(*d_, limits);
    ASSERT_TRUE(server_->listen(sock()).ok());
    accepting_ = std::thread([this] { (void)server_->acceptLoop(); });
  }
  std::string sock() const { return dir_ + "/s"; }

  // Holds the configuration lock, so that "exclude" keeps the daemon at work
  // until release().
  void holdConfig() {
    holder_ = std::thread([this] {
      std::lock_guard lock(d_->configMu);
      held_.signal();
      released_.wait();
    });
    held_.wait();
  }
  void release() {
    released_.signal();
    holder_.join();
  }

  std::string dir_;
  std::unique_ptr<daemon::Daemon> d_;
  std::unique_ptr<daemon::ControlServer> server_;
  std::thread accepting_, holder_;
  OneShot held_, released_;
};

// How a connection ended: the reply lines, and when the daemon closed it
// after the connect (none: still open).
struct Ending {
  std::vector<std::string> lines;
  std::optional<Clock::duration> closedAfter;
};

// Sends the pieces `gap` apart, the first right after connecting, and reads
// meanwhile until the daemon closes (5 s at most after the last piece).
Ending talk(const std::string& sock, const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  UniqueFd fd = ostrel::testing::dialUnix(sock);
  const auto began = Clock::now();
  std::string got;
  // True once the daemon has closed.
  auto readFor = [&](std::chrono::milliseconds span) {
    for (auto until = Clock::now() + span; Clock::now() < until;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return false;
  };
  bool closed = false;
  for (size_t i = 0; i < pieces.size() && !closed; ++i) {
    sendAll(fd.get(), pieces[i]);
    closed = readFor(i + 1 < pieces.size() ? gap : 0ms);
  }
  if (!closed) closed = readFor(5s);
  Ending e;
  for (auto& l : split(got, '\n'))
    if (!l.empty()) e.lines.push_back(l);
  if (closed) e.closedAfter = Clock::now() - began;
  return e;
}

TEST_F(ControlLimits, AClientThatKeepsTheDaemonWaitingIsCutAtItsTimeLimit) {
  serve({.clientTime = 1s});
  std::vector<std::string> trickle(12, "x");
  trickle.front() = "{\"cmd\":\"ping\",\"pad\":\"";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t replies;
  } cases[] = {
      {"silent from the connect", {}, 0},
      {"half a line", {R"({"cmd":"pi)"}, 0},
      {"answered, then silent", {"{\"cmd\":\"ping\"}\n"}, 1},
      {"a line trickled past the limit", trickle, 0},  // bytes that keep coming buy no time
  };
  for (const auto& c : cases) {
    Ending e = talk(sock(), c.pieces, 150ms);
    EXPECT_EQ(e.lines.size(), c.replies) << c.name;
    if (!e.closedAfter) {
      ADD_FAILURE() << c.name << ": still open";
      continue;
    }
    EXPECT_GE(*e.closedAfter, 1s) << c.name;
    EXPECT_LT(*e.closedAfter, 1s + 1500ms) << c.name;
  }
}

// The limit is on the client's silence: a line sent slowly within it is
// served, and a command that runs longer than it is answered, the client's
// time starting again only with the reply.
TEST_F(ControlLimits, TheClientsTimeStandsStillWhileItsCommandRuns) {
  serve({.clientTime = 1s});
  Ending slow = talk(sock(), {"{\"cmd\":", "\"ping\"", "}\n"}, 300ms);
  ASSERT_EQ(slow.lines.size(), 1u);
  EXPECT_EQ(msgOf(slow.lines[0]), "pong");

  holdConfig();
  std::thread releaser([this] {
    std::this_thread::sleep_for(2s);
    release();
  });
  Ending longCommand = talk(sock(), {R"({"cmd":"exclude","args":["192.0.2.1"]})" "\n"}, 0ms);
  releaser.join();
  ASSERT_EQ(longCommand.lines.size(), 1u) << "cut while the daemon worked";
  EXPECT_EQ(msgOf(longCommand.lines[0]), "exclude 192.0.2.1");
  ASSERT_TRUE(longCommand.closedAfter);
  EXPECT_GE(*longCommand.closedAfter, 3s) << "two seconds of work, then one of silence";
}

// At the cap a newcomer takes the place of the connection quiet longest; a
// connection whose command runs keeps its place, and while all are at work
// the newcomer waits for one to finish.
TEST_F(ControlLimits, AtTheCapTheQuietestMakesRoomNeverOneAtWork) {
  serve({.clientTime = 30s, .maxConnections = 2, .shedAfter = 200ms});
  holdConfig();
  auto exclude = [&](const char* entry) {
    UniqueFd fd = dialWithin(sock(), 5s);
    sendAll(fd.get(), std::string(R"({"cmd":"exclude","args":[")") + entry + "\"]}\n");
    std::this_thread::sleep_for(300ms);  // read and at work
    return fd;
  };
  UniqueFd working = exclude("192.0.2.1");
  UniqueFd quiet = dialWithin(sock(), 3s);
  EXPECT_EQ(pingWithin(sock(), 5s), "pong");
  char c;
  EXPECT_EQ(recv(quiet.get(), &c, 1, 0), 0) << "the quiet one was not closed";
  EXPECT_EQ(recv(working.get(), &c, 1, MSG_DONTWAIT), -1) << "the one at work was closed or answered";

  UniqueFd working2 = exclude("192.0.2.2");
  UniqueFd waiting = dialWithin(sock(), 5s);
  sendAll(waiting.get(), "{\"cmd\":\"ping\"}\n");
  pollfd p{waiting.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0) << "served beside two at work";
  release();
  for (auto* fd : {&working, &working2}) {
    auto lines = ostrel::testing::readLines(fd->get(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(msgOf(lines[0]), StartsWith("exclude 192.0.2."));
  }
  EXPECT_EQ(replyMsg(waiting.get()), "pong");
}

// Clients that keep the daemon busy without a pause are never quiet long
// enough to be given up; at the cap they take turns with a newcomer, which
// is served within a command's time instead of never.
TEST_F(ControlLimits, ClientsThatNeverPauseTakeTurnsWithANewcomer) {
  // Never quiet for this long, the loopers are never shed as quiet ones:
  // only their turns make room.
  serve({.clientTime = 30s, .maxConnections = 2, .shedAfter = 300ms});
  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  std::vector<std::thread> loopers;
  for (int i = 0; i < 2; ++i)
    loopers.emplace_back([&] {
      while (!done) {
        UniqueFd fd = dialWithin(sock(), 5s);
        while (!done) {
          sendAll(fd.get(), "{\"cmd\":\"ping\"}\n");
          if (replyMsg(fd.get()) != "pong") break;  // closed: its turn is over
        }
        ++reconnects;
      }
    });
  std::this_thread::sleep_for(200ms);  // both places held
  EXPECT_EQ(pingWithin(sock(), 3s), "pong");
  EXPECT_EQ(pingWithin(sock(), 3s), "pong");
  done = true;
  for (auto& t : loopers) t.join();
  EXPECT_GE(reconnects.load(), 2);
}

}  // namespace
}  // namespace ostrel
