// config.json sits in the console user's folder: the daemon (root) reads it
// for a tunnel start and for the exit probes, never through a link planted
// on the way to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/exit_probes.h"
#include "engine/config/config.h"
#include "route_fixture.h"
#include "route_netns.h"

namespace ostrel::daemon {
namespace {

using ostrel::testing::inPrivateNetns;

class VadroConfigRead : public testing::RouteFixture {};

TEST_F(VadroConfigRead, ALinkAboveTheFileIsRefused) {
  namespace fs = std::filesystem;
  // The link leads to a config.json that names a local endpoint: read
  // through it, the probe would reach that endpoint.
  const std::string elsewhere = joinPath(dir, "elsewhere"), above = joinPath(dir, "home/Ostrel");
  const std::string path = joinPath(above, "config.json");
  fs::create_directories(elsewhere);
  ASSERT_TRUE(writeFileAtomic(joinPath(elsewhere, "config.json"), R"({"endpoint_v4": "127.0.0.1"})", 0600));
  fs::create_directories(joinPath(dir, "home"));
  fs::create_directory_symlink(elsewhere, above);
  const std::string refusal = "open folder " + above + ": a symbolic link, refused";

  auto loaded = engine::LoadConfig(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to open config file: " + refusal);
  auto v4 = loadVadroEndpointV4(path);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), refusal);

  // The probe goes on with the service's own address, and says why.
  d = Daemon::New(configPath, path, joinPath(dir, "sock"), "127.0.0.1:0", false, logs.logger());
  d->seams.exitProbeTimeout = std::chrono::milliseconds(200);
  std::vector<ExitProbe> probes;
  auto failure = inPrivateNetns([&] { probes = d->probeExits(); });
  if (!failure.empty()) GTEST_SKIP() << failure;
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_THAT(logs.first("WARN", "vadro config refused"),
              ::testing::EndsWith("path=" + path + " err=\"" + refusal + "\""));
}

}  // namespace
}  // namespace ostrel::daemon
