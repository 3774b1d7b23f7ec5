// The stand-ins' switch and state files, as something planted in the stand-in
// machine's folder meets them: a FIFO, a link to a device or a file beyond
// any real one's size answers at once, as if there were no file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

enum class Plant { fifo, linkToZero, oversized };

struct Case {
  const char* tool;
  std::vector<std::string> args;
  std::string file;
  Plant plant;
  std::string text = "";  // oversized: what stands before the padding
};

class StandinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-standin-files-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::string freshSim() {
    std::string dir = joinPath(root, std::to_string(++sims));
    EXPECT_TRUE(mkdirAll(dir, 0700));
    return dir;
  }

  static RunResult run(const std::string& sim, const Case& c) {
    RunOptions o;
    o.timeout = 5s;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", sim);
    unsetEnv(env, "OSTREL_ROUTE_MODE");
    o.environment = env;
    return runProcess(joinPath(OSTREL_STANDIN_DIR, c.tool), c.args, o);
  }

  static void plant(const std::string& path, const Case& c) {
    switch (c.plant) {
      case Plant::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Plant::linkToZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
      // Whitespace, so that a reader without a bound would take the text.
      case Plant::oversized: ASSERT_TRUE(writeFileAtomic(path, c.text + std::string(1 << 20, ' '), 0644)); break;
    }
  }

  std::string root;
  int sims = 0;
};

TEST_F(StandinFiles, PlantedFilesReadAsNoFileAtOnce) {
  const std::vector<std::string> addNet = {"-n", "add", "-net", "10.0.0.0/8", "192.0.2.1"};
  const Case cases[] = {
      {"route", addNet, "route.fail", Plant::fifo},
      {"route", addNet, "route.fail", Plant::oversized, "\nroute: planted failure\n"},
      {"route", addNet, "route.hang", Plant::fifo},
      {"route", addNet, "route.table", Plant::oversized, "10.0.0.0/8 gateway 192.0.2.1\n"},
      {"route", {"-n", "get", "default"}, "route.gateway", Plant::linkToZero},
      {"scutil", {"--dns"}, "scutil.dns", Plant::fifo},
      {"scutil", {"--dns"}, "scutil.dns", Plant::oversized, "planted report\n"},
      {"networksetup", {"-listallnetworkservices"}, "networksetup.services", Plant::linkToZero},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, "networksetup.dns.json", Plant::fifo},
      {"networksetup", {"-getwebproxy", "Wi-Fi"}, "networksetup.proxies", Plant::oversized,
       R"({"Wi-Fi":{"web":{"enabled":true,"server":"planted.example","port":1}}})"},
      {"launchctl", {"setenv", "K", "V"}, "launchctl.environment", Plant::fifo},
      {"launchctl", {"bootout", "system/com.example.job"}, "launchctl.com.example.job.job", Plant::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + join(c.args, " ") + " with " + c.file);
    const RunResult expected = run(freshSim(), c);
    ASSERT_FALSE(expected.timedOut);
    const std::string sim = freshSim();
    plant(joinPath(sim, c.file), c);
    const RunResult got = run(sim, c);
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode(), expected.exitCode()) << got.failureText();
    // The start only: a planted text goes on for a mebibyte.
    EXPECT_TRUE(got.out == expected.out) << "got " << got.out.size() << " bytes: " << got.out.substr(0, 200);
  }
}

}  // namespace
}  // namespace ostrel
