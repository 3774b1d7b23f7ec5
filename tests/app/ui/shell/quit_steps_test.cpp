// The quit steps against real peers: a daemon socket that records what it is
// told, the stand-in engine and a foreign program listening on the SOCKS port.
#include "app/ui/shell/quit_steps.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "app/services/app_preferences.h"
#include "vadro_fixtures.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::EngineSandbox;

// Answers one request on a Unix socket and keeps the line it read.
class RecordingDaemon {
 public:
  explicit RecordingDaemon(std::string path) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RecordingDaemon() { thread_.join(); }

  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serveOne() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    request_ = app::testing::readLine(conn.get(), 5s);
    std::string reply = "{\"ok\":true,\"msg\":\"tunnel stopped\"}\n";
    (void)!::write(conn.get(), reply.data(), reply.size());
  }

  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

TEST(QuitStepsTest, TellsTheDaemonToStopAndEndsTheEngineOnTheSocksPort) {
  EngineSandbox box;
  Child engine = box.startLeftover(false);
  RecordingDaemon daemon(box.path("ostrel.sock"));
  app::MemorySettingsStore settings;
  settings.setInteger(app::keys::kSocksPort, box.port());

  runQuitSteps({box.path("ostrel.sock"), &settings});

  EXPECT_EQ(daemon.request(), R"({"cmd":"stop"})");
  EXPECT_TRUE(engine.tryWait().has_value()) << "the engine still runs";
  EXPECT_FALSE(app::testing::connectLoopback(static_cast<uint16_t>(box.port())));
}

TEST(QuitStepsTest, WithoutADaemonOtherListenersKeepRunning) {
  EngineSandbox box;
  app::testing::Microsocks foreign;
  ASSERT_TRUE(foreign.ready());
  app::MemorySettingsStore settings;
  settings.setInteger(app::keys::kSocksPort, foreign.port());

  auto t0 = std::chrono::steady_clock::now();
  runQuitSteps({box.path("no-daemon.sock"), &settings});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // no daemon: the exchange fails at once

  EXPECT_TRUE(app::testing::connectLoopback(foreign.port()));
}

TEST(QuitStepsTest, TheRetiredPortIsRewrittenOnTheWayOut) {
  EngineSandbox box;
  app::MemorySettingsStore settings;
  settings.setInteger(app::keys::kSocksPort, 18088);
  runQuitSteps({box.path("no-daemon.sock"), &settings});
  EXPECT_EQ(settings.integer(app::keys::kSocksPort), app::kDefaultSocksPort);
}

}  // namespace
}  // namespace ostrel::ui
