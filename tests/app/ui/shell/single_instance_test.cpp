// The single instance against another account (nobody, in a forked child
// that becomes it): one that took the socket's place first, or one that
// reaches the socket all the same, is neither handed over to nor taken a
// hand-over from. Each case has a temporary folder of its own as TMPDIR and
// no runtime folder from the session, so Qt's and ours are made in it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/shell/single_instance.h"
#include "common/unique_fd.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// TMPDIR is a folder as open as /tmp inside this case's own; the session
// has no runtime folder. Both as they were afterwards.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/ostrel-single-instance-XXXXXX";
    root_ = mkdtemp(tmpl);
    tmp_ = root_ + "/tmp";
    ok_ = ::chmod(root_.c_str(), 0755) == 0 && ::mkdir(tmp_.c_str(), 0700) == 0 && ::chmod(tmp_.c_str(), 01777) == 0;
    keep("TMPDIR", tmp_);
    keep("XDG_RUNTIME_DIR", std::nullopt);
  }
  ~Sandbox() {
    for (const auto& [name, value] : old_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& tmp() const { return tmp_; }

 private:
  void keep(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    old_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  std::string root_, tmp_;
  bool ok_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

bool becomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int boundAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Answers every line with "ok", as a running app would; never returns.
[[noreturn]] void answerOk(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[64];
    if (c >= 0 && ::read(c, buf, sizeof buf) > 0) (void)!::write(c, "ok\n", 3);
    if (c >= 0) ::close(c);
  }
}

// A forked child that acts as another account and reports through a pipe;
// killed and reaped at the end.
class OtherAccount {
 public:
  explicit OtherAccount(const std::function<void(int report)>& act) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      act(p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    report_.reset(p[0]);
  }
  ~OtherAccount() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Its report up to the first newline (or its end), while this side's
  // event loop serves; bounded.
  std::string report() {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents();
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(report_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
};

void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// With no runtime folder from the session, nobody took Qt's place for one
// (/tmp/runtime-root) and the folder the app makes instead, and answers
// "ok" there: the launch refuses the place and says whose it is.
TEST(SingleInstanceAccounts, APlaceAnotherAccountTookFirstIsRefusedAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another account takes the place";
  Sandbox box;
  ASSERT_TRUE(box.ok());
  const std::string qtPlace = box.tmp() + "/runtime-root";
  OtherAccount([&](int) { (void)(becomeNobody() && ::mkdir(qtPlace.c_str(), 0700) == 0); }).report();
  ASSERT_TRUE(QFileInfo(QString::fromStdString(qtPlace)).isDir());

  const QString name = SingleInstance::serverName(QStringLiteral("/settings.json"));
  const std::string path = name.toStdString();
  const std::string folder = QFileInfo(name).path().toStdString();
  OtherAccount squatter([&](int report) {
    if (!becomeNobody()) return;
    if (folder != box.tmp() && ::mkdir(folder.c_str(), 0777) != 0) return;
    int fd = boundAt(path);
    if (fd < 0 || ::listen(fd, 8) != 0) return;
    say(report, "listening\n");
    answerOk(fd);
  });
  ASSERT_EQ(squatter.report(), "listening\n");

  SingleInstance launch(name);
  EXPECT_EQ(launch.claim(300ms), SingleInstance::Outcome::failed);
  EXPECT_TRUE(launch.errorString().contains(
      QStringLiteral("single instance: folder %1: owned by another account (uid 65534").arg(QString::fromStdString(folder))))
      << launch.errorString().toStdString();
}

// Another account reaches the socket in the user's own folder as only root
// could otherwise: the kernel's record of who is at the other end decides.
TEST(SingleInstanceAccounts, APeerOfAnotherAccountIsRefusedOnEitherSide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another account is at the other end";
  Sandbox box;
  ASSERT_TRUE(box.ok());

  // A listener nobody holds: bound in the folder, then listening as nobody.
  const QString taken = SingleInstance::serverName(QStringLiteral("/a.json"));
  ASSERT_TRUE(QFileInfo(taken).path().startsWith(QString::fromStdString(box.tmp())));
  OtherAccount listener([&](int report) {
    int fd = boundAt(taken.toStdString());
    if (fd < 0 || !becomeNobody() || ::listen(fd, 8) != 0) return;
    say(report, "listening\n");
    answerOk(fd);
  });
  ASSERT_EQ(listener.report(), "listening\n");
  SingleInstance launch(taken);
  EXPECT_EQ(launch.claim(300ms), SingleInstance::Outcome::failed);
  EXPECT_EQ(launch.errorString().toStdString(),
            "single instance: " + taken.toStdString() + " is answered by another account (uid 65534), refused");

  // A hand-over nobody asks for: nobody's own file access is root's here
  // (fsuid), which is what lets it reach the socket at all.
  const QString mine = SingleInstance::serverName(QStringLiteral("/b.json"));
  SingleInstance app(mine);
  ASSERT_EQ(app.claim(300ms), SingleInstance::Outcome::primary) << app.errorString().toStdString();
  QSignalSpy reopened(&app, &SingleInstance::reopenRequested);
  OtherAccount caller([&](int report) {
    if (::seteuid(kNobody) != 0) return;
    ::setfsuid(0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = addressOf(mine.toStdString());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // The app may have dropped it already: no SIGPIPE for that.
    (void)!::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
    std::string answer;
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n; ::poll(&p, 1, 3000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
    say(report, "answered \"" + answer + "\"\n");
  });
  EXPECT_EQ(caller.report(), "answered \"\"\n");
  EXPECT_EQ(reopened.count(), 0);
}

}  // namespace
}  // namespace ostrel::ui
