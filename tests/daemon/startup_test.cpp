// The ostreld process: flags, the ctl switch, the log, the socket's owner and
// mode, and the orderly shutdown.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel {
namespace {

using ostrel::testing::DaemonProcess;
using ostrel::testing::makeTempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOstreld = std::string(OSTREL_BIN_DIR) + "/ostreld";

RunResult ostreld(const std::vector<std::string>& args) {
  RunOptions o;
  o.output = OutputMode::Separate;
  o.timeout = std::chrono::seconds(10);
  return runProcess(kOstreld, args, o);
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A large scalar, and an alias for it as every one of thousands of excludes.
std::string aliasBomb() {
  std::string text = "x: &a " + std::string(20000, 'A') + "\nexcludes:\n";
  for (int i = 0; i < 2000; ++i) text += "  - *a\n";
  return text;
}

TEST(Startup, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-sock"}, 2, "flag needs an argument: -sock"},
      {{"-manage-dns=maybe"}, 2, "invalid boolean value \"maybe\" for -manage-dns: parse error"},
      {{"-h"}, 0, "Usage of ostreld:"},
      {{"--help"}, 0, "Usage of ostreld:"},
  };
  for (const auto& c : cases) {
    auto r = ostreld(c.args);
    EXPECT_EQ(r.exitCode(), c.code) << c.args[0];
    EXPECT_EQ(split(r.err, '\n')[0], c.firstLine);
    EXPECT_THAT(r.err, HasSubstr("  -vadro-config string\n    \tvadro config.json path\n"));
  }
  auto usage = ostreld({"ctl"});
  EXPECT_EQ(usage.exitCode(), 2);
}

TEST(Startup, FlagsEndAtCtlAndTheDaemonStarts) {
  std::string dir = makeTempDir("start");
  std::string sock = dir + "/x.sock";
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Null;
  auto c = Child::spawn(kOstreld, {"-sock", sock, "-config", dir + "/c.yml", "ctl", "status"}, o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(ostrel::testing::waitForListener(sock));
  c->signal(SIGTERM);
  auto st = c->waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  std::filesystem::remove_all(dir);
}

TEST(Startup, LogsBootAndShutsDownOnSignal) {
  auto d = std::make_unique<DaemonProcess>();
  d->child().signal(SIGTERM);
  auto st = d->child().waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  std::string log = readFile(d->logPath()).valueOr("");
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"ostreld boot\" dns_preference=cloudflare version=0.3.1\n"));
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"ostreld listening\" sock=" + d->sock() + " dns=127.0.0.1:0\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel stopped\""));
  EXPECT_TRUE(std::filesystem::exists(d->sock())) << "the socket file stays";
}

TEST(Startup, BootTakesTheDnsModeFromTheFile) {
  std::string dir = makeTempDir("boot");
  std::filesystem::create_directories(dir + "/daemon");
  { std::ofstream(dir + "/daemon/config.yml") << "dns:\n    mode: adguard\n"; }
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Pipe;
  auto c = Child::spawn(kOstreld, {"-sock", dir + "/s", "-config", dir + "/daemon/config.yml"}, o);
  ASSERT_TRUE(c);
  ostrel::testing::waitForListener(dir + "/s");
  c->signal(SIGTERM);
  c->wait();
  std::string err = readAll(c->stderrFd());
  EXPECT_THAT(err, HasSubstr("msg=\"ostreld boot\" dns_preference=adguard"));  // no -log: standard error
  std::filesystem::remove_all(dir);
}

// A link planted at the log's name in a folder its user may change leads
// the log nowhere: neither a symbolic link nor a hard one, which the kernel
// may let a user make to any file of the volume.
TEST(Startup, ALogPathThatIsALinkIsNotFollowed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const std::string& victim, const std::string& log)> plant;
    const char* refusal;
  } cases[] = {
      {"symbolic", [](const std::string& v, const std::string& l) { fs::create_symlink(v, l); }, "not a regular file"},
      {"hard", [](const std::string& v, const std::string& l) { fs::create_hard_link(v, l); },
       "more than one link, refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = makeTempDir("loglink");
    // Root's own file, in a folder only root may enter, beside the user's.
    const std::string victim = dir + "/root-only/victim", log = dir + "/user/ostreld.log";
    fs::create_directories(dir + "/root-only");
    fs::create_directories(dir + "/user");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (geteuid() == 0) ASSERT_EQ(::chown((dir + "/user").c_str(), 65534, 65534), 0);
    else ASSERT_EQ(::chmod((dir + "/user").c_str(), 0777), 0);
    { std::ofstream(victim) << "precious\n"; }
    c.plant(victim, log);
    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Pipe;
    auto d = Child::spawn(kOstreld, {"-sock", dir + "/s", "-config", dir + "/user/c.yml", "-log", log}, o);
    ASSERT_TRUE(d);
    ostrel::testing::waitForListener(dir + "/s");
    d->signal(SIGTERM);
    d->wait();
    EXPECT_EQ(*readFile(victim), "precious\n");
    EXPECT_THAT(readAll(d->stderrFd()), HasSubstr("level=WARN msg=\"log file refused\" path=" + log + " err=\"open " +
                                                      log + ": " + c.refusal + "\""));
    fs::remove_all(dir);
  }
}

// The user's Ostrel folder swapped for a link to a folder only root may
// see: the daemon makes no folder there, writes no config.yml or log there,
// answers the exclude with the refusal and says on standard error why the
// log stays there.
TEST(Startup, ALinkAboveTheDaemonFolderLeadsNowhere) {
  namespace fs = std::filesystem;
  std::string dir = makeTempDir("above");
  const std::string support = dir + "/home/Library/Application Support", target = dir + "/root-only";
  fs::create_directories(support);
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  fs::create_directory_symlink(target, support + "/Ostrel");
  const std::string config = support + "/Ostrel/daemon/config.yml", sock = dir + "/s";
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Pipe;
  auto c =
      Child::spawn(kOstreld, {"-sock", sock, "-config", config, "-log", support + "/Ostrel/daemon/ostreld.log"}, o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(ostrel::testing::waitForListener(sock));
  std::vector<std::string> answer;
  if (auto fd = ostrel::testing::dialUnix(sock)) {
    ostrel::testing::sendAll(fd.get(), "{\"cmd\":\"exclude\",\"args\":[\"192.0.2.9\"]}\n");
    answer = ostrel::testing::readLines(fd.get(), 1);
  }
  c->signal(SIGTERM);
  c->wait();
  std::string err = readAll(c->stderrFd());
  ASSERT_EQ(answer.size(), 1u);
  const std::string refusal = "open folder " + support + "/Ostrel: a symbolic link, refused";
  EXPECT_THAT(answer[0], HasSubstr("\"ok\":false"));
  EXPECT_THAT(answer[0], HasSubstr(refusal));
  EXPECT_TRUE(fs::is_empty(target)) << "nothing made where the link points";
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"log file refused\" path=\"" + support +
                             "/Ostrel/daemon/ostreld.log\" err=\"" + refusal + "\""));
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"config file not written\""));
  fs::remove_all(dir);
}

// Files a user can plant beside config.yml: the boot neither blocks on them
// nor dies of them, the log says what is wrong, and SIGTERM still ends the
// daemon at once.
TEST(Startup, PlantedFilesHoldUpNeitherTheBootNorTheShutdown) {
  namespace fs = std::filesystem;
  struct Case {
    const char* file;
    std::function<void(const std::string&)> plant;
    const char* logged;
  } cases[] = {
      {"config.yml", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "config file unreadable"},
      {"config.yml", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "config file unreadable"},
      {"config.yml", [](const std::string& p) { std::ofstream(p) << std::string(3 << 20, '#'); },
       "config file unreadable"},
      {"config.yml", [](const std::string& p) { std::ofstream(p) << aliasBomb(); }, "config file does not parse"},
      {"china_ip_list.txt", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "china ip cache unreadable"},
      {"china_ip_list.txt", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "china ip cache unreadable"},
  };
  for (const auto& c : cases) {
    std::string dir = makeTempDir("planted");
    fs::create_directories(dir + "/daemon");
    c.plant(dir + "/daemon/" + c.file);
    SCOPED_TRACE(std::string(c.file) + " " + (fs::is_fifo(dir + "/daemon/" + c.file)      ? "fifo"
                                              : fs::is_symlink(dir + "/daemon/" + c.file) ? "link"
                                                                                          : "large"));
    std::string sock = dir + "/s";
    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Null;
    auto d = Child::spawn(kOstreld, {"-sock", sock, "-config", dir + "/daemon/config.yml", "-log", dir + "/log"}, o);
    ASSERT_TRUE(d);
    std::vector<std::string> answer;
    for (int i = 0; i < 2000 && answer.empty(); ++i) {
      if (auto fd = ostrel::testing::dialUnix(sock)) {
        ostrel::testing::sendAll(fd.get(), "{\"cmd\":\"status\"}\n");
        answer = ostrel::testing::readLines(fd.get(), 1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(answer.size(), 1u) << "no answer within twenty seconds";
    d->signal(SIGTERM);
    auto st = d->waitFor(std::chrono::seconds(5));
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << (st ? describeWaitStatus(*st) : "still running");
    std::string log = readFile(dir + "/log").valueOr("");
    EXPECT_THAT(log, HasSubstr(std::string("level=WARN msg=\"") + c.logged + "\""));
    EXPECT_THAT(log, ::testing::AnyOf(HasSubstr("not a regular file"), HasSubstr("larger than"),
                                      HasSubstr("an alias, refused")))
        << log;
    fs::remove_all(dir);
  }
}

// A daemon that died left the resolver on its proxy and its routes in the
// table: the next one gives back and removes exactly what was its own, before
// it serves anyone.
TEST(Startup, TheBootGivesBackWhatADaemonThatDiedLeft) {
  namespace fs = std::filesystem;
  auto write = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writeFileAtomic(path, text, 0644));
  };
  DaemonProcess d({}, [&](const std::string& dir) {
    // Ethernet's resolver was set again by hand after the crash.
    write(dir + "/daemon/dns-claimed", "Wi-Fi\nEthernet\n");
    write(dir + "/sim/networksetup.services", "Wi-Fi\nEthernet\n");
    write(dir + "/sim/networksetup.dns.json", R"({"Ethernet":["9.9.9.9"],"Wi-Fi":["127.0.0.1"]})");
    write(dir + "/sim/route.table",
          "162.159.198.1/32 gateway 198.18.1.2\n36.0.0.0/8 gateway 198.18.1.2\n27.32.0.0/12 gateway 198.18.1.2\n"
          "10.0.0.0/8 gateway 192.168.7.1\n0.0.0.0/0 gateway 192.168.1.1\n192.0.0.0/2 gateway 10.9.9.9\n");
    // 10.0.0.0/8 was deleted and is someone else's since; the last line was
    // cut short by the crash ("198.51.100.0/24").
    write(dir + "/daemon/routes-added",
          "add 162.159.198.1\nadd 36.0.0.0/8\nadd 10.0.0.0/8\nadd 27.34.0.0/12\ndelete 10.0.0.0/8\nadd 0.0.0.0/0\n"
          "add 198.51.100.0/2");
  });
  ASSERT_TRUE(ostrel::testing::dialUnix(d.sock())) << readFile(d.logPath()).valueOr("");
  EXPECT_EQ(readFile(d.dir() + "/sim/route.table").valueOr(""),
            "10.0.0.0/8 gateway 192.168.7.1\n0.0.0.0/0 gateway 192.168.1.1\n192.0.0.0/2 gateway 10.9.9.9\n");
  EXPECT_FALSE(fs::exists(d.dir() + "/daemon/routes-added"));
  EXPECT_EQ(nlohmann::json::parse(readFile(d.dir() + "/sim/networksetup.dns.json").valueOr("null")),
            nlohmann::json::parse(R"({"Ethernet":["9.9.9.9"]})"));
  EXPECT_FALSE(fs::exists(d.dir() + "/daemon/dns-claimed"));
  std::string log = readFile(d.logPath()).valueOr("");
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"resolver claim of an earlier run released\" services=Wi-Fi "
                             "set_since=Ethernet\n"));
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"routes of an earlier run removed\" removed=3 left=0\n"));
  EXPECT_THAT(d.request(R"({"cmd":"status"})"), HasSubstr("\"tunnel_on\":false"));
}

// config.json lies in the console user's folder. A file nested far deeper
// than any configuration is refused by every start, in the reply and the log,
// and the daemon keeps serving.
TEST(Startup, ADeeplyNestedEngineConfigIsRefusedByEveryStart) {
  DaemonProcess d;
  const int depth = 100000;
  {
    std::ofstream(d.dir() + "/config.json")
        << "{\"x\":" << std::string(depth, '[') << std::string(depth, ']') << ",\"private_key\":\"c2VjcmV0\"}";
  }
  auto fate = [&d](std::chrono::milliseconds wait) {
    auto st = d.child().waitFor(wait);
    return st ? describeWaitStatus(*st) : std::string("still running");
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = nlohmann::json::parse(d.request(R"({"cmd":"start"})"), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << "no reply to start " << attempt << "; the daemon: "
                                   << fate(std::chrono::seconds(5));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["msg"], "load vadro config: failed to decode config file: json nested deeper than 64 levels");
    EXPECT_EQ(reply["status"]["tunnel_on"], false);
  }
  EXPECT_EQ(fate(std::chrono::milliseconds(0)), "still running");
  EXPECT_THAT(d.request(R"({"cmd":"ping"})"), HasSubstr("\"msg\":\"pong\""));
  std::string log = readFile(d.logPath()).valueOr("");
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"vadro config unreadable\" path=" + d.dir() +
                             "/config.json err=\"failed to decode config file: json nested deeper than 64 levels\"\n"))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("c2VjcmV0")));
}

// A daemon in a private mount namespace where a file bind-mounted over
// /dev/console plays the console, owned by uid and gid; its files in dir.
std::optional<Child> daemonWithConsole(const std::string& dir, uid_t uid, gid_t gid) {
  std::string console = dir + "/console";
  { std::ofstream(console) << ""; }
  if (::chown(console.c_str(), uid, gid) != 0) return std::nullopt;
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Null;
  auto c = Child::spawn("/usr/bin/unshare",
                        {"-m", "--propagation", "private", "/bin/sh", "-c",
                         "mount --bind \"$1\" /dev/console && shift && exec \"$@\"", "sh", console, kOstreld,
                         "-sock", dir + "/s.sock", "-config", dir + "/c.yml", "-log", dir + "/d.log", "-vadro-config",
                         dir + "/config.json", "-listen", "127.0.0.1:0"},
                        o);
  if (!c) return std::nullopt;
  ostrel::testing::waitForListener(dir + "/s.sock");
  return std::move(*c);
}

// The socket takes the owner and group of /dev/console.
TEST(Startup, SocketBelongsToTheConsoleUserWithMode0660) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string dir = makeTempDir("console");
  auto c = daemonWithConsole(dir, 4242, 4343);
  ASSERT_TRUE(c);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  c->signal(SIGTERM);
  c->wait();
  std::filesystem::remove_all(dir);
}

// The line a child process of uid and gid gets back for what it sends on
// the socket.
std::string askAs(uid_t uid, gid_t gid, const std::string& sock, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    auto fd = ostrel::testing::dialUnix(sock);
    if (!fd) ::_exit(4);
    ostrel::testing::sendAll(fd.get(), request);
    auto lines = ostrel::testing::readLines(fd.get(), 1);
    std::string line = lines.empty() ? "(no reply)" : lines[0];
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string line = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the asking child ended with status " + std::to_string(status);
  return line;
}

// Every member of the console device's group may open the socket (on macOS
// that group can be every local account): root and the console user are
// served, any other account is told why not and commands nothing.
TEST(Startup, OnlyRootAndTheConsoleUserAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string dir = makeTempDir("console");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto c = daemonWithConsole(dir, 4242, 4343);
  ASSERT_TRUE(c);
  const std::string sock = dir + "/s.sock";
  EXPECT_EQ(askAs(4444, 4343, sock, R"({"cmd":"exclude","args":["10.77.0.0/16"]})" "\n"),
            R"({"ok":false,"msg":"permission denied: uid 4444 is neither root nor the console user"})");
  EXPECT_THAT(askAs(4242, 4343, sock, R"({"cmd":"ping"})" "\n"), HasSubstr("\"msg\":\"pong\""));
  std::string status = askAs(0, 0, sock, R"({"cmd":"status"})" "\n");
  EXPECT_THAT(status, HasSubstr("\"ok\":true"));
  EXPECT_THAT(status, Not(HasSubstr("10.77.0.0/16")));
  c->signal(SIGTERM);
  c->wait();
  EXPECT_THAT(readFile(dir + "/d.log").valueOr(""), HasSubstr("msg=\"control connection refused\" uid=4444\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(Startup, DefaultPathsFallUnderTheHomeWhenRootHasTheConsole) {
  struct stat console{};
  if (::stat("/dev/console", &console) != 0 || console.st_uid != 0) GTEST_SKIP() << "a user has the console";
  std::string home = makeTempDir("home");
  std::string sock = home + "/s.sock";
  Child::Options o;
  o.out = Child::Stream::Null;
  o.err = Child::Stream::Null;
  Environment env = currentEnvironment();
  setEnv(env, "HOME", home);
  o.environment = env;
  auto c = Child::spawn(kOstreld, {"-sock", sock}, o);
  ASSERT_TRUE(c);
  std::string line;
  for (int i = 0; i < 2000 && line.empty(); ++i) {
    if (auto fd = ostrel::testing::dialUnix(sock)) {
      ostrel::testing::sendAll(fd.get(), "{\"cmd\":\"status\"}\n");
      auto lines = ostrel::testing::readLines(fd.get(), 1);
      if (!lines.empty()) line = lines[0];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_THAT(line, HasSubstr("\"vadro_config\":\"" + home + "/Library/Application Support/Ostrel/config.json\""));
  EXPECT_TRUE(std::filesystem::is_directory(home + "/Library/Application Support/Ostrel/daemon"));
  c->signal(SIGTERM);
  c->wait();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ostrel
