#include "app/proxy/system_proxy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/proxy/proxy_capture_file.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app {
namespace {

using Args = std::vector<std::string>;
const std::string kTool = std::string(OSTREL_STANDIN_DIR) + "/networksetup";
const SystemProxy::LocalProxies kOurs{"127.0.0.1", 19998, 19999};
const Args kBypass = {"127.0.0.1", "localhost", "*.local", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                      "169.254.0.0/16", "<local>"};

// A fresh stand-in state folder per test, and a SystemProxy driving it.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-sysproxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("OSTREL_SIM_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OSTREL_SIM_DIR");
    std::filesystem::remove_all(dir_);
  }
  void services(const std::string& text) { ASSERT_TRUE(writeFileAtomic(dir_ + "/networksetup.services", text, 0644)); }
  std::string ns(const Args& args) { return runProcess(kTool, args).out; }
  // Every setting of the service, as the tool prints it.
  std::string settings(const std::string& service = "Wi-Fi") {
    std::string out;
    for (const char* flag : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl",
                             "-getproxyautodiscovery", "-getproxybypassdomains"})
      out += ns({flag, service});
    return out;
  }
  // The argument lists the tool received since the last call.
  std::vector<Args> calls() {
    std::vector<Args> out;
    for (const auto& line : splitLines(readFile(dir_ + "/networksetup.log").valueOr("")))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<Args>());
    std::filesystem::remove(dir_ + "/networksetup.log");
    return out;
  }
  void failOn(const std::string& match, const std::string& output) {
    ASSERT_TRUE(writeFileAtomic(dir_ + "/networksetup.fail", match + "\n" + output, 0644));
  }
  void userSettings() {
    ns({"-setwebproxy", "Wi-Fi", "corp.example", "8080"});
    ns({"-setsecurewebproxy", "Wi-Fi", "corp.example", "8443"});
    ns({"-setsecurewebproxystate", "Wi-Fi", "off"});
    ns({"-setsocksfirewallproxy", "Wi-Fi", "socks.corp.example", "1080"});
    ns({"-setsocksfirewallproxystate", "Wi-Fi", "off"});
    ns({"-setautoproxyurl", "Wi-Fi", "http://wpad.example/wpad.dat"});
    ns({"-setautoproxystate", "Wi-Fi", "off"});
    ns({"-setproxyautodiscovery", "Wi-Fi", "On"});
    ns({"-setproxybypassdomains", "Wi-Fi", "*.corp.example", "10.0.0.0/8"});
    calls();
  }

  std::string dir_;
  int64_t clock_ = 1700000000;
  SystemProxy proxy{kTool, [this] { return clock_++; }};
};

TEST_F(SystemProxyTest, ChoosesThePrimaryService) {
  struct {
    const char* listed;
    std::optional<std::string> primary;
  } cases[] = {
      {"Ethernet\nWi-Fi\n", "Wi-Fi"},
      {"*Wi-Fi\nEthernet\n", "Ethernet"},
      {"Thunderbolt Bridge\nUSB 10/100/1000 LAN\n", "USB 10/100/1000 LAN"},
      {"Bluetooth PAN\nCorp VPN\n", "Bluetooth PAN"},
      {"*Wi-Fi\n*Ethernet\n", std::nullopt},
  };
  for (const auto& c : cases) {
    services(c.listed);
    EXPECT_EQ(proxy.primaryNetworkService(), c.primary) << c.listed;
  }
  auto r = proxy.enableAutoSplit("127.0.0.1", 19998, 19999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kProxyNoService);
  EXPECT_EQ(r.error().message(), "找不到可用的网络服务（Wi-Fi / Ethernet）");
}

TEST_F(SystemProxyTest, FullModeAndRestoreGiveBackTheUsersSettings) {
  userSettings();
  const std::string before = settings();
  calls();
  ASSERT_TRUE(proxy.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
  auto log = calls();
  const std::vector<Args> switched(log.begin() + 7, log.end());  // behind the capture's reads
  EXPECT_EQ(switched, (std::vector<Args>{
                          {"-setautoproxystate", "Wi-Fi", "off"},
                          {"-setproxyautodiscovery", "Wi-Fi", "Off"},
                          {"-setwebproxy", "Wi-Fi", "127.0.0.1", "19998"},
                          {"-setwebproxystate", "Wi-Fi", "on"},
                          {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "19998"},
                          {"-setsecurewebproxystate", "Wi-Fi", "on"},
                          {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "19999"},
                          {"-setsocksfirewallproxystate", "Wi-Fi", "on"},
                          {"-setproxybypassdomains", "Wi-Fi", "127.0.0.1", "localhost", "*.local", "10.0.0.0/8",
                           "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "<local>"},
                      }));
  EXPECT_NE(settings(), before);
  ASSERT_TRUE(proxy.captured());
  EXPECT_EQ(proxy.captured()->bypassDomains, (Args{"*.corp.example", "10.0.0.0/8"}));

  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(proxy.captured());
  // A second end of the connection (cancel, then the failure path) changes nothing.
  calls();
  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  for (const auto& c : calls()) EXPECT_NE(c[0].rfind("-set", 0), 0u) << c[0];
  EXPECT_EQ(settings(), before);
}

// What is in force: the switches, auto-discovery and the bypass list. Values
// captured empty (no server, a "(null)" URL) are restored by their switch
// alone, so the app's values stay behind, switched off.
std::string inForce(const std::string& settings) {
  std::string out;
  for (const auto& line : splitLines(settings))
    if (line.rfind("Server:", 0) != 0 && line.rfind("Port:", 0) != 0 && line.rfind("URL:", 0) != 0) out += line + "\n";
  return out;
}

TEST_F(SystemProxyTest, AutoSplitCapturesOnceAndWritesANewURLEachTime) {
  const std::string before = settings();  // nothing set: "(null)" URL, the bypass sentence
  ASSERT_TRUE(proxy.enableAutoSplit("127.0.0.1", 19998, 19999).ok());
  EXPECT_NE(settings().find("URL: http://127.0.0.1:19998/proxy.pac?v=1700000000\nEnabled: Yes"), std::string::npos);
  EXPECT_TRUE(proxy.captured()->bypassDomains.empty());
  EXPECT_EQ(proxy.captured()->autoProxyURL, "");
  calls();
  ASSERT_TRUE(proxy.enableAutoSplit("127.0.0.1", 19998, 19999).ok());
  auto log = calls();
  EXPECT_EQ(log.front(), (Args{"-listallnetworkservices"}));
  EXPECT_EQ(log.at(1), (Args{"-setautoproxyurl", "Wi-Fi", "http://127.0.0.1:19998/proxy.pac?v=1700000001"}));
  for (const auto& c : log) EXPECT_NE(c[0].rfind("-get", 0), 0u) << "read again: " << c[0];

  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  auto restoreLog = calls();
  EXPECT_NE(std::find(restoreLog.begin(), restoreLog.end(), Args{"-setautoproxystate", "Wi-Fi", "off"}), restoreLog.end());
  EXPECT_NE(std::find(restoreLog.begin(), restoreLog.end(), Args{"-setproxybypassdomains", "Wi-Fi", "Empty"}),
            restoreLog.end());
  EXPECT_EQ(inForce(settings()), inForce(before));
  const std::string off = "Enabled: No\nAuthenticated Proxy Enabled: 0\n";
  EXPECT_EQ(inForce(before),
            off + off + off + "Enabled: No\nAuto Proxy Discovery: Off\nThere aren't any bypass domains set on Wi-Fi.\n");
}

TEST_F(SystemProxyTest, WithoutACaptureOnlyOurLeftoversAreSwitchedOff) {
  userSettings();
  // An earlier run ended without its restore: ours on web, SOCKS and the
  // automatic configuration; the user's own secure web proxy is on.
  ns({"-setwebproxy", "Wi-Fi", "127.0.0.1", "19998"});
  ns({"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "19999"});
  ns({"-setautoproxyurl", "Wi-Fi", "http://127.0.0.1:19998/proxy.pac?v=5"});
  ns({"-setsecurewebproxystate", "Wi-Fi", "on"});
  calls();
  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  std::vector<Args> sets;
  for (auto& c : calls())
    if (c[0].rfind("-set", 0) == 0) sets.push_back(c);
  EXPECT_EQ(sets, (std::vector<Args>{{"-setwebproxystate", "Wi-Fi", "off"},
                                     {"-setautoproxystate", "Wi-Fi", "off"},
                                     {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
  EXPECT_NE(ns({"-getsecurewebproxy", "Wi-Fi"}).find("Enabled: Yes"), std::string::npos);
}

TEST_F(SystemProxyTest, LeftoversOfARunWithOtherPortsAreOursToo) {
  // An earlier run with other ports ended without its restore.
  ns({"-setwebproxy", "Wi-Fi", "127.0.0.1", "20998"});
  ns({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "20998"});
  ns({"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "20999"});
  ns({"-setautoproxyurl", "Wi-Fi", "http://127.0.0.1:20998/proxy.pac?v=5"});
  calls();
  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  EXPECT_EQ(inForce(settings()), "Enabled: No\nAuthenticated Proxy Enabled: 0\nEnabled: No\nAuthenticated Proxy Enabled: 0\n"
                                 "Enabled: No\nAuthenticated Proxy Enabled: 0\nEnabled: No\nAuto Proxy Discovery: Off\n"
                                 "There aren't any bypass domains set on Wi-Fi.\n");

  // What only looks like ours stays on.
  for (const char* url : {"http://127.0.0.1:8080/wpad.dat", "http://127.0.0.1.example:80/proxy.pac",
                          "http://127.0.0.1:/proxy.pac", "http://127.0.0.1:80/proxy.pacx", "http://localhost:19998/proxy.pac"}) {
    ns({"-setautoproxyurl", "Wi-Fi", url});
    ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
    EXPECT_NE(ns({"-getautoproxyurl", "Wi-Fi"}).find("Enabled: Yes"), std::string::npos) << url;
  }
  ns({"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.2", "19999"});
  ASSERT_TRUE(proxy.restoreOrDisable(false, kOurs).ok());
  EXPECT_NE(ns({"-getsocksfirewallproxy", "Wi-Fi"}).find("Enabled: Yes"), std::string::npos);
}

TEST_F(SystemProxyTest, APartialSwitchIsRolledBack) {
  userSettings();
  const std::string before = settings();
  failOn("-setsocksfirewallproxy ", "** Error: The parameters were not valid.\n");
  auto r = proxy.enableManualProxies("127.0.0.1", 19998, 19999, kBypass);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kProxyCommandFailed);
  EXPECT_EQ(r.error().message(), "** Error: The parameters were not valid.\n");  // as printed, line break included
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(proxy.captured());
}

TEST_F(SystemProxyTest, CommandFailedTexts) {
  failOn("-setautoproxyurl", "");
  auto r = proxy.enableAutoSplit("127.0.0.1", 19998, 19999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "networksetup failed (1)");

  // A failing restore still ends the capture; the next end switches off leftovers only.
  std::filesystem::remove(dir_ + "/networksetup.fail");
  ASSERT_TRUE(proxy.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
  failOn("-setwebproxystate", "** Error: busy\n");
  EXPECT_EQ(proxy.restoreOrDisable(false, kOurs).error().message(), "** Error: busy\n");
  EXPECT_FALSE(proxy.captured());
  // The rest of the restore went through all the same.
  EXPECT_NE(ns({"-getsocksfirewallproxy", "Wi-Fi"}).find("Enabled: No"), std::string::npos);

  SystemProxy missing("/nonexistent/networksetup", [] { return 0; });
  EXPECT_EQ(missing.restoreOrDisable(false, kOurs).error().code(), kProxyNoService);
}


// A run that ends without its restore (killed while connected) and the next
// launch of the app, each with a SystemProxy of its own on one capture file.
class KeptCaptureTest : public SystemProxyTest {
 protected:
  std::string file() const { return dir_ + "/support/Ostrel/proxy-capture.json"; }
  SystemProxy run() { return SystemProxy(kTool, [this] { return clock_++; }, file()); }
  // A connection of a run that then dies: the switch, and no restore.
  void crashedWhileConnected(bool autoSplit) {
    SystemProxy crashed = run();
    ASSERT_TRUE(autoSplit ? crashed.enableAutoSplit("127.0.0.1", 19998, 19999).ok()
                          : crashed.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
  }
  // Only the switches and values that are on: what a browser would use.
  std::string switchedOn() {
    std::string out;
    for (const char* flag : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getautoproxyurl"}) {
      std::string text = ns({flag, "Wi-Fi"});
      if (text.find("Enabled: Yes") != std::string::npos) out += flag + (" " + text);
    }
    return out;
  }
};

TEST_F(KeptCaptureTest, TheNextLaunchGivesBackWhatACrashedRunCaptured) {
  // What the relaunched app does first: its launch, a connect and its
  // disconnect, or a failed connect's restore.
  enum First { launch, connectAndDisconnect, failedConnect };
  for (bool autoSplit : {false, true}) {
    for (First first : {launch, connectAndDisconnect, failedConnect}) {
      SCOPED_TRACE(std::string(autoSplit ? "auto split, " : "full, ") + std::to_string(first));
      userSettings();  // the user's own web proxy, corp.example:8080, is on
      const std::string before = settings();
      ASSERT_NO_FATAL_FAILURE(crashedWhileConnected(autoSplit));
      ASSERT_NE(settings(), before);
      struct stat st{};
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      SystemProxy relaunched = run();
      switch (first) {
        case launch: {
          auto r = relaunched.restoreKeptCapture();
          ASSERT_TRUE(r.ok()) << r.error().message();
          EXPECT_TRUE(r.value());
          break;
        }
        case connectAndDisconnect:
          ASSERT_TRUE(relaunched.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
          EXPECT_EQ(relaunched.captured()->web.host, "corp.example");
          ASSERT_TRUE(relaunched.restoreOrDisable(false, kOurs).ok());
          break;
        case failedConnect:
          ASSERT_TRUE(relaunched.restoreOrDisable(false, kOurs).ok());
          break;
      }
      EXPECT_EQ(settings(), before);
      EXPECT_FALSE(std::filesystem::exists(file()));
      // Settled once: a later launch of the same run changes nothing.
      calls();
      EXPECT_FALSE(relaunched.restoreKeptCapture().value());
      for (const auto& c : calls()) EXPECT_NE(c[0].rfind("-set", 0), 0u) << c[0];
    }
  }
}

TEST_F(KeptCaptureTest, ACaptureNeverTakesOurOwnProxiesForTheUsers) {
  // A run that kept no capture left ours on (web, SOCKS, the routing
  // document); the user's own proxies on our host at other ports stay theirs.
  for (bool autoSplit : {false, true}) {
    SCOPED_TRACE(autoSplit ? "auto split" : "full");
    userSettings();
    ns({"-setwebproxy", "Wi-Fi", "127.0.0.1", "19998"});
    ns({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "8888"});
    ns({"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "19999"});
    ns({"-setautoproxyurl", "Wi-Fi", "http://127.0.0.1:19998/proxy.pac?v=5"});
    SystemProxy relaunched = run();
    ASSERT_TRUE(autoSplit ? relaunched.enableAutoSplit("127.0.0.1", 19998, 19999).ok()
                          : relaunched.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
    ASSERT_TRUE(relaunched.restoreOrDisable(false, kOurs).ok());
    EXPECT_EQ(switchedOn(), "-getsecurewebproxy Enabled: Yes\nServer: 127.0.0.1\nPort: 8888\n"
                            "Authenticated Proxy Enabled: 0\n");
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(KeptCaptureTest, AKeptCaptureIsOnlyDroppedOnceTheUserHasSetThingsSince) {
  userSettings();
  ASSERT_NO_FATAL_FAILURE(crashedWhileConnected(false));
  // Before the relaunch the user points the system elsewhere by hand.
  ns({"-setwebproxy", "Wi-Fi", "10.9.9.9", "80"});
  ns({"-setsecurewebproxystate", "Wi-Fi", "off"});
  ns({"-setsocksfirewallproxystate", "Wi-Fi", "off"});
  const std::string theirs = settings();
  SystemProxy relaunched = run();
  calls();
  EXPECT_FALSE(relaunched.restoreKeptCapture().value());
  for (const auto& c : calls()) EXPECT_NE(c[0].rfind("-set", 0), 0u) << c[0];
  EXPECT_EQ(settings(), theirs);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The next connection captures the new settings and gives them back.
  ASSERT_TRUE(relaunched.enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
  ASSERT_TRUE(relaunched.restoreOrDisable(false, kOurs).ok());
  EXPECT_EQ(settings(), theirs);
}

TEST_F(KeptCaptureTest, AKeptCaptureThatCannotBeTrustedIsNotUsed) {
  // The crashed run's file, as it wrote it, for the cases to spoil.
  userSettings();
  ASSERT_NO_FATAL_FAILURE(crashedWhileConnected(false));
  const std::string good = readFile(file()).value();
  const std::string folder = dir_ + "/support/Ostrel";
  auto put = [](const std::string& path, const std::string& text) { ASSERT_TRUE(writeFileAtomic(path, text, 0600)); };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"not JSON", [&] { put(file(), "{\"service\": "); }},
      {"a field missing", [&] { put(file(), "{\"service\": \"Wi-Fi\"}\n"); }},
      {"a NUL in a text",
       [&] {
         auto j = nlohmann::json::parse(good);
         j["web"]["host"] = std::string("corp.example\0.evil", 18);
         put(file(), j.dump());
       }},
      {"too large", [&] { put(file(), good + std::string(ProxyCaptureFile::kMaxBytes, ' ')); }},
      {"a link to a good copy",
       [&] {
         put(dir_ + "/copy.json", good);
         std::filesystem::remove(file());
         std::filesystem::create_symlink(dir_ + "/copy.json", file());
       }},
      {"another user's file",
       [&] {
         put(file(), good);
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       }},
      {"a folder others may write",
       [&] {
         put(file(), good);
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // chown needs root
    ::chmod(folder.c_str(), 0755);
    std::filesystem::remove(file());
    // The crashed run's switch is still in place.
    ASSERT_TRUE(run().enableManualProxies("127.0.0.1", 19998, 19999, kBypass).ok());
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    SystemProxy relaunched = run();
    const std::string left = settings();
    EXPECT_FALSE(relaunched.restoreKeptCapture().valueOr(true));
    EXPECT_EQ(settings(), left);
    // Without a capture to trust, the end of a connection switches ours off.
    ASSERT_TRUE(relaunched.restoreOrDisable(false, kOurs).ok());
    EXPECT_EQ(switchedOn(), "") << settings();
  }
}

}  // namespace
}  // namespace ostrel::app
