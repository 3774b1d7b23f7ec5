// For tests (as root): ostreld in the client namespace of three, with the
// route(8) stand-in applying routes to the kernel and the networksetup
// stand-in, the test edge in the edge namespace as the service's endpoint
// (198.18.3.1:443, one hop behind the client's gateway).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/tunnel/edge_process.h"
#include "tests/e2e/tunnel/tunnel_fixture.h"

namespace ostrel::testing {

class DaemonOverEdge : public ::testing::Test {
 protected:
  static constexpr const char* kEndpointIp = "198.18.3.1";

  // tag names the namespaces, folder the temporary folder.
  DaemonOverEdge(std::string tag, std::string folder) : tag_(std::move(tag)), folder_(std::move(folder)) {}

  void SetUp() override {
    setUpService();
    if (HasFatalFailure() || IsSkipped()) return;
    startDaemon();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGKILL);
      daemon_->wait();
    }
    edge_.reset();
    net_.reset();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // The namespaces, the daemon's folder with the engine's config, the edge.
  void setUpService() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    net_ = std::make_unique<ThreeNamespaces>(tag_);
    if (!net_->failure.empty()) GTEST_SKIP() << net_->failure;
    ASSERT_EQ(net_->edge.ip({"addr", "add", std::string(kEndpointIp) + "/32", "dev", "lo"}), "");
    dir_ = makeTempDirFor(folder_.c_str());
    ASSERT_TRUE(mkdirAll(dir_ + "/daemon", 0755));
    ASSERT_TRUE(writeFileAtomic(dir_ + "/edge-key.pem", keys_.edgeKeyPem(), 0600));
    ASSERT_TRUE(writeFileAtomic(dir_ + "/config.json", keys_.configJson(kEndpointIp), 0600));
    edge_ = std::make_unique<EdgeProcess>(net_->edge, dir_ + "/edge-key.pem", std::string(kEndpointIp) + ":443",
                                          "oedge0");
    ASSERT_EQ(edge_->start(), "");
    ASSERT_EQ(net_->routeEdgeTun("oedge0"), "");
  }

  void startDaemon() {
    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Null;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_ROUTE_MODE", "kernel");
    setEnv(env, "OSTREL_SIM_DIR", dir_ + "/sim");
    o.environment = env;
    std::vector<std::string> args = {"-sock", sock(), "-config", dir_ + "/daemon/config.yml", "-vadro-config",
                                     dir_ + "/config.json", "-log", dir_ + "/ostreld.log", "-listen", "127.0.0.1:53"};
    // The daemon resolves the China list's host once connected: it asks the
    // edge, where no resolver answers, never the machine's own resolver.
    std::string resolvConf = std::string("nameserver ") + ThreeNamespaces::kEdgeIp + "\n";
    ASSERT_TRUE(writeFileAtomic(dir_ + "/resolv.conf", resolvConf, 0644));
    net_->client.run([&] {
      if (!useResolvConf(dir_ + "/resolv.conf")) return;
      if (auto c = Child::spawn(std::string(OSTREL_BIN_DIR) + "/ostreld", args, o)) daemon_.emplace(std::move(c).value());
    });
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(eventually([&] { return ctl({"ping"}).success(); })) << log();
  }

  std::string sock() const { return dir_ + "/ostrel.sock"; }
  std::string log() const { return readFile(dir_ + "/ostreld.log").valueOr("(no log)"); }

  RunResult ctl(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(35)) const {
    std::vector<std::string> all = {"ctl"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.output = OutputMode::Separate;
    o.timeout = limit;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SOCK", sock());
    o.environment = env;
    return runProcess(std::string(OSTREL_BIN_DIR) + "/ostreld", all, o);
  }

  // The client namespace's IPv4 routing table.
  std::string routes() const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    return runProcess("/usr/sbin/ip", {"-n", net_->client.name(), "-4", "route", "show"}, o).out;
  }

  EdgeKeys keys_;
  std::unique_ptr<ThreeNamespaces> net_;
  std::unique_ptr<EdgeProcess> edge_;
  std::optional<Child> daemon_;
  std::string dir_;

 private:
  std::string tag_, folder_;
};

}  // namespace ostrel::testing
