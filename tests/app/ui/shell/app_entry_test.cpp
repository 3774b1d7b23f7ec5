// The Ostrel executable itself, offscreen, with a private settings folder and
// a recording daemon socket: the self-test switch ends it before anything of
// the app exists, a second launch hands over to the first, and SIGTERM quits
// through the quit steps (the daemon is told to stop, the engine on the SOCKS
// port is ended).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <QDir>
#include <QFileInfo>

#include "app/ui/shell/single_instance.h"
#include "recording_daemon.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::eventually;

// What an ended child left in its pipe; never waits for a writer that stayed.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

const std::string kOstrel = std::string(OSTREL_BIN_DIR) + "/Ostrel";

class AppEntryTest : public ::testing::Test {
 protected:
  std::string settingsPath() const { return dir_ / "config/Ostrel/settings.json"; }
  std::string sock() const { return dir_ / "ostrel.sock"; }

  Child launch(std::vector<std::string> args = {}) {
    Environment env = currentEnvironment();
    setEnv(env, "QT_QPA_PLATFORM", "offscreen");
    setEnv(env, "QT_QUICK_BACKEND", "software");
    setEnv(env, "XDG_CONFIG_HOME", dir_ / "config");
    setEnv(env, "HOME", dir_ / "home");
    setEnv(env, "OSTREL_SOCK", sock());
    setEnv(env, "PATH", "/usr/bin:/bin");  // no engine to be found
    // Quitting does not wait for probes under way, so a sanitized app leaves
    // their frames at exit; this test is about the exit itself.
    if (const char* asan = getenv("ASAN_OPTIONS")) setEnv(env, "ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
    Child::Options o;
    o.environment = env;
    o.out = Child::Stream::Pipe;
    o.err = Child::Stream::ToStdout;
    auto child = Child::spawn(kOstrel, args, o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return std::move(child).value();
  }

  bool running() const {
    QString name = SingleInstance::serverName(QString::fromStdString(settingsPath()));
    return QFileInfo::exists(name);
  }

  app::testing::TempDir dir_;
};

TEST_F(AppEntryTest, SelfTestSwitchRunsBeforeAnythingOfTheApp) {
  // The stand-in engine beside the program serves the test on a free port.
  int port = app::testing::freePort();
  app::testing::writeText(settingsPath(), "{\"socks_port\": " + std::to_string(port) + "}\n");
  Child app = launch({"--verify-socks-lifecycle"});
  auto status = app.waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the self-test did not end";
  std::string output = drain(app.stdoutFd());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[self-test] OK"));
  EXPECT_THAT(output, ::testing::HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(running());
  // The engine registered for the test: its device config (keys, token) is
  // in the home the app was given, not in the account's own.
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir_ / "home/Library/Application Support/Ostrel/config.json")));
  // No settings migration ran: the file is as it was.
  EXPECT_EQ(readFile(settingsPath()).valueOr("(unreadable)"), "{\"socks_port\": " + std::to_string(port) + "}\n");
}

TEST_F(AppEntryTest, SecondLaunchHandsOverAndSigtermQuitsThroughTheQuitSteps) {
  test::RecordingDaemon daemon(sock());
  // An engine left listening on the SOCKS port, and a stranger on another.
  app::testing::EngineSandbox box;
  Child engine = box.startLeftover(false);
  app::testing::writeText(settingsPath(), "{\"socks_port\": " + std::to_string(box.port()) + "}\n");
  Child first = launch();
  ASSERT_TRUE(eventually([&] { return running(); }, 20s)) << "the app did not come up";

  Child second = launch();
  auto secondStatus = second.waitFor(10s);
  ASSERT_TRUE(secondStatus.has_value()) << "the second launch stayed";
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0);
  EXPECT_FALSE(first.tryWait().has_value());

  first.signal(SIGTERM);
  auto status = first.waitFor(20s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the app";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(daemon.received(R"({"cmd":"stop"})", 1s));
  EXPECT_TRUE(engine.tryWait().has_value()) << "the engine on the SOCKS port still runs";
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace ostrel::ui
