// A Daemon whose route(8) is the stand-in in simulated mode, in a folder of
// its own, with its log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "daemon/config_file.h"
#include "daemon/daemon.h"

namespace ostrel::daemon::testing {

using Args = std::vector<std::string>;

class LogCapture {
 public:
  std::shared_ptr<const Logger> logger() {
    return std::make_shared<const Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records with this level and message.
  std::vector<std::string> records(std::string_view level, std::string_view msg) const {
    std::string key = "level=" + std::string(level) + " msg=" + logQuote(msg);
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(key + " ") != std::string::npos || (l.size() >= key.size() && l.ends_with(key))) out.push_back(l);
    return out;
  }
  // The first such record, "" when there is none.
  std::string first(std::string_view level, std::string_view msg) const {
    auto r = records(level, msg);
    return r.empty() ? "" : r.front();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The destinations of the stand-in's table, as the record names them.
inline std::vector<std::string> tableKeys(const std::string& table) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(table)) {
    if (line.empty()) continue;
    auto pfx = IpPrefix::parse(line.substr(0, line.find(' ')));
    out.push_back(pfx->masked().toString());
  }
  std::sort(out.begin(), out.end());
  return out;
}
inline std::vector<std::string> recordKeys(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& [key, spec] : RouteRecord::replay(text))
    out.push_back(spec.Host ? IpPrefix(spec.IP, spec.IP.bitLength()).toString() : spec.Pfx.masked().toString());
  std::sort(out.begin(), out.end());
  return out;
}

// A connected tunnel refreshes the China list: here it asks a local port
// that refuses, never the public list.
inline constexpr const char* kRefusedURL = "https://127.0.0.1:9/china_ip_list.txt";

class RouteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-routes-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("OSTREL_SIM_DIR", dir.c_str(), 1);
    unsetenv("OSTREL_ROUTE_MODE");
    // A batch runs route(8) a hundred times; the leak check at each stand-in's
    // exit would make a sanitizer build crawl. The stand-in's own tests keep it.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string opts = asan && *asan ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (opts + "detect_leaks=0").c_str(), 1);
    configPath = joinPath(dir, "daemon/config.yml");
    d = Daemon::New(configPath, joinPath(dir, "config.json"), joinPath(dir, "sock"), "127.0.0.1:0", false,
                    logs.logger());
    d->seams.chinaListURL = kRefusedURL;
    setGateway("192.168.1.1");
  }
  void TearDown() override {
    d.reset();
    std::filesystem::remove_all(dir);
  }

  void setGateway(const std::string& gw) { writeSim("route.gateway", gw.empty() ? "" : gw + "\n"); }
  void writeSim(const std::string& name, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(joinPath(dir, name), text, 0644).ok());
  }
  void writeConfig(const FileConfig& cfg) { ASSERT_TRUE(saveFileConfig(configPath, cfg).ok()); }

  void tunnelUp(const std::string& iface, uint64_t gen, const std::string& endpoint = "162.159.198.1:443") {
    std::lock_guard lock(d->tmu);
    d->tunnelOn = true;
    d->tunIface = iface;
    d->tunEndpoint = endpoint;
    d->routeGen = gen;
  }

  // Every route(8) argument list so far; without the "get" queries unless asked.
  std::vector<Args> routeCalls(bool withGets = false) const {
    std::vector<Args> out;
    for (const auto& line : splitLines(readFile(joinPath(dir, "route.log")).valueOr(""))) {
      if (line.empty()) continue;
      auto args = nlohmann::json::parse(line).get<Args>();
      if (withGets || args.size() < 2 || args[1] != "get") out.push_back(std::move(args));
    }
    return out;
  }
  void clearCalls() { std::filesystem::remove(joinPath(dir, "route.log")); }
  std::string simTable() const { return readFile(joinPath(dir, "route.table")).valueOr(""); }

  std::string dir;
  std::string configPath;
  LogCapture logs;
  std::unique_ptr<Daemon> d;
};

}  // namespace ostrel::daemon::testing
