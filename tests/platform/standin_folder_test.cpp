// The stand-ins' own folder, where another account may have been first: by
// default /tmp/ostrel-sim-<uid>, which anyone can make, or the one
// OSTREL_SIM_DIR names. What another account made or planted there is never
// read, written or followed: the call is refused and says why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

struct Ran {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

class StandinFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another account plants the folder";
    char tmpl[] = "/tmp/ostrel-standin-folder-XXXXXX";
    root = mkdtemp(tmpl);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // This test's own /tmp, as open as the real one.
    tmp = joinPath(root, "tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  // What another account does, done by a forked child that is that account.
  static void asNobody(const std::function<bool()>& act) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && act();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other account's steps failed";
  }

  // The stand-in as root, with OSTREL_SIM_DIR set when simDir is not empty,
  // and otherwise in a mount namespace of its own where this test's folder
  // is /tmp: the default place is then this test's.
  Ran run(const std::string& tool, const std::vector<std::string>& args, const std::string& simDir = "") const {
    Environment env = currentEnvironment();
    unsetEnv(env, "OSTREL_ROUTE_MODE");
    if (simDir.empty()) unsetEnv(env, "OSTREL_SIM_DIR");
    else setEnv(env, "OSTREL_SIM_DIR", simDir);
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    // Opened before /tmp is replaced: the build may live under the real one.
    UniqueFd program(::open(joinPath(OSTREL_STANDIN_DIR, tool).c_str(), O_PATH | O_CLOEXEC));
    int out[2];
    if (!program || ::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (simDir.empty() && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount(tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0))
        ::_exit(125);
      ::fexecve(program.get(), cargv.data(), cenv.data());
      ::_exit(126);
    }
    ::close(out[1]);
    UniqueFd reader(out[0]);
    Ran ran;
    char buf[4096];
    pollfd p{reader.get(), POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n <= 0) break;
      ran.output.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);  // a stand-in that outstayed the bound
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root;
  std::string tmp;
};

const std::vector<std::string> kGetDefault = {"-n", "get", "default"};
const std::vector<std::string> kServices = {"-listallnetworkservices"};

TEST_F(StandinFolder, TheDefaultPlaceIsUsedOnlyAsAPrivateFolderOfThisAccount) {
  const std::string place = joinPath(tmp, "ostrel-sim-0");
  const std::string shown = "/tmp/ostrel-sim-0";
  const std::string rootOnly = joinPath(root, "rootonly");
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  auto plantedFolder = [&](mode_t mode) {
    return [&, mode] {
      return ::mkdir(place.c_str(), mode) == 0 && ::chmod(place.c_str(), mode) == 0 &&
             writeFileAtomic(joinPath(place, "route.gateway"), "10.66.66.66 en0\n", 0644) &&
             writeFileAtomic(joinPath(place, "networksetup.services"), "Evil Service\n", 0644);
    };
  };
  const struct {
    const char* what;
    std::function<bool()> plant;  // by the other account; none: the place is free
    std::string tool;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"a link to a folder only root may enter", [&] { return ::symlink(rootOnly.c_str(), place.c_str()) == 0; },
       "route", kGetDefault, "route: stand-in folder " + shown + ": a symbolic link, refused\n"},
      {"another account's open folder with a gateway planted", plantedFolder(0777), "route", kGetDefault,
       "route: stand-in folder " + shown + ": owned by another account (uid 65534, this one is uid 0), refused\n"},
      {"another account's own folder with services planted", plantedFolder(0700), "networksetup", kServices,
       "networksetup: stand-in folder " + shown +
           ": owned by another account (uid 65534, this one is uid 0), refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(place);
    asNobody(c.plant);
    const auto before = std::filesystem::is_symlink(place) ? entries(rootOnly) : entries(place);
    Ran ran = run(c.tool, c.args);
    EXPECT_EQ(ran.exitCode, 1);
    EXPECT_EQ(ran.output, c.says);
    // Nothing made or changed there: no log, no lock.
    EXPECT_EQ(std::filesystem::is_symlink(place) ? entries(rootOnly) : entries(place), before);
  }

  // A folder of this account's own that others may read (route.log says
  // which routes were pinned) is no private one either.
  std::filesystem::remove_all(place);
  ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(place.c_str(), 0755), 0);
  EXPECT_EQ(run("route", kGetDefault).output,
            "route: stand-in folder " + shown + ": mode 0755 lets other accounts in, refused\n");
  EXPECT_TRUE(entries(place).empty());

  // Free, it is made private and used.
  std::filesystem::remove_all(place);
  Ran made = run("networksetup", kServices);
  EXPECT_EQ(made.exitCode, 0) << made.output;
  struct stat st{};
  ASSERT_EQ(::lstat(place.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(joinPath(place, "networksetup.log")));
}

// A folder named in OSTREL_SIM_DIR is the caller's choice, and may be open
// to reading (scripts/run makes it with mkdir -p); still no link is followed
// for it, and a folder that others own or may write to is refused.
TEST_F(StandinFolder, ANamedFolderIsNoLinkAndNoOtherAccountsToChange) {
  const std::string target = joinPath(root, "target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;  // none: missing, with its parent
    std::string says;                               // after the folder's path; empty: served
  } cases[] = {
      {"a link to a folder", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       ": a symbolic link, refused\n"},
      {"another account's folder",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       ": owned by another account (uid 65534, this one is uid 0), refused\n"},
      {"a folder others may write to",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0757), 0);
       },
       ": mode 0757 lets other accounts write to it, refused\n"},
      {"a folder of ours others may read",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
       },
       ""},
      {"missing, and its parent too", nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = joinPath(root, std::to_string(++n) + "/sim");
    if (c.make) {
      ASSERT_EQ(::mkdir(dirName(dir).c_str(), 0755), 0);
      c.make(dir);
    }
    Ran ran = run("route", kGetDefault, dir);
    if (c.says.empty()) {
      EXPECT_EQ(ran.output.find("stand-in folder"), std::string::npos) << ran.output;
      EXPECT_TRUE(std::filesystem::exists(joinPath(dir, "route.log")));
    } else {
      EXPECT_EQ(ran.exitCode, 1);
      EXPECT_EQ(ran.output, "route: stand-in folder " + dir + c.says);
    }
  }
  EXPECT_TRUE(entries(target).empty());
}

}  // namespace
}  // namespace ostrel
