// The quit steps against real peers: a daemon socket that records what it is
// told, the stand-in engine and a foreign program listening on the SOCKS port.
#include "app/ui/shell/quit_steps.h"

#include <gtest/gtest.h>

#include "app/services/app_preferences.h"
#include "recording_daemon.h"
#include "vadro_fixtures.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::EngineSandbox;
using test::RecordingDaemon;

TEST(QuitStepsTest, TellsTheDaemonToStopAndEndsTheEngineOnTheSocksPort) {
  EngineSandbox box;
  Child engine = box.startLeftover(false);
  RecordingDaemon daemon(box.path("ostrel.sock"));
  app::MemorySettingsStore settings;
  settings.setInteger(app::keys::kSocksPort, box.port());

  runQuitSteps({box.path("ostrel.sock"), &settings});

  EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"cmd":"stop"})"});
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
