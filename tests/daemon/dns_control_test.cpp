// The daemon's DNS service: modes and reply texts, the resolver claim and
// release (read back from the networksetup stand-in's log and state), the
// marker file, and the request handler against the dns_upstream peer with
// kdig as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "daemon/config_file.h"
#include "daemon/daemon.h"
#include "daemon/dns_control.h"
#include "tests/peers/dns_upstream/upstream_process.h"

namespace ostrel::daemon {
namespace {

using peers::dns::kdig;
using peers::dns::kdigShort;
using peers::dns::UpstreamProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Args = std::vector<std::string>;

// A folder whose programs replace the tool table's entries; the table reads
// OSTREL_TOOLS_DIR once, so it is set before any test runs.
std::string toolsDir() { return "/tmp/dns-control-tools-" + std::to_string(getpid()); }

class ToolsDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::filesystem::create_directories(toolsDir());
    ::setenv("OSTREL_TOOLS_DIR", toolsDir().c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(toolsDir()); }
};
[[maybe_unused]] auto* const toolsEnvironment = ::testing::AddGlobalTestEnvironment(new ToolsDirEnvironment);

// ---------------------------------------------------------------- pure rules

TEST(DnsModes, UpstreamOfEachMode) {
  using namespace std::string_view_literals;
  struct Case {
    const char* mode;
    std::string_view value;  // may hold a NUL
    const char* profile;
    const char* device;
    const char* want;  // the upstream, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"off", "", "", "", "", true},
      {"default", "1.2.3.4", "", "", "", true},
      {"", "", "", "", "https://cloudflare-dns.com/dns-query", true},
      {"cloudflare", "", "", "", "https://cloudflare-dns.com/dns-query", true},
      {"adguard", "", "", "", "https://dns.adguard-dns.com/dns-query", true},
      {"nextdns", "", "abc123", "My Mac", "https://dns.nextdns.io/abc123/My%20Mac", true},
      {"nextdns", "", "abc123", "", "https://dns.nextdns.io/abc123/Ostrel", true},
      {"nextdns", "", "abc123", "a/b?c", "https://dns.nextdns.io/abc123/a%2Fb%3Fc", true},
      {"nextdns", "", "", "", "nextdns profile not set — open Ostrel → TUN → NextDNS and enter your profile id", false},
      {"nextdns", "", "abc/../x", "", "nextdns profile id must be letters and digits only", false},
      {"custom", "tls://dns.example", "", "", "tls://dns.example", true},
      {"custom", "", "", "", "custom mode needs an upstream (ip | https://… | tls://…)", false},
      {"custom", "https://dns.example/q\0.evil"sv, "", "", "custom upstream holds a NUL byte", false},
      {"Cloudflare", "", "", "", "unknown dns mode \"Cloudflare\" (want off|cloudflare|adguard|nextdns|custom|default)",
       false},
      {"a\"b\n", "", "", "", "unknown dns mode \"a\\\"b\\n\" (want off|cloudflare|adguard|nextdns|custom|default)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "|" + c.profile + "|" + c.device);
    auto up = upstreamFor(c.mode, std::string(c.value), c.profile, c.device);
    ASSERT_EQ(up.ok(), c.ok);
    EXPECT_EQ(c.ok ? *up : up.error().message(), c.want);
  }
}

TEST(DnsModes, DirectDomainsAndSuffixes) {
  auto d = Daemon::New("/nonexistent/config.yml", "", "/nonexistent/s", "127.0.0.1:0", false, nullptr);
  loadDirectDomsFrom(*d, {" *.Example.COM. ", "203.0.113.7", "10.0.0.0/8", "..corp.test..", "*.", "", "2001:db8::/32"});
  auto doms = *d->directDoms.load();
  EXPECT_THAT(doms, ElementsAre("example.com", "corp.test"));
  EXPECT_TRUE(matchesSuffix("a.example.com.", doms));
  EXPECT_TRUE(matchesSuffix("EXAMPLE.com", doms));
  EXPECT_TRUE(matchesSuffix("x.y.corp.test", doms));
  EXPECT_FALSE(matchesSuffix("badexample.com", doms));
  EXPECT_FALSE(matchesSuffix("com", doms));
  EXPECT_FALSE(matchesSuffix("a.example.com", {}));
}

// ---------------------------------------------------------------- daemon fixture

class DnsControl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dns-control-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/sim");
    ::setenv("OSTREL_SIM_DIR", (dir_ + "/sim").c_str(), 1);
    makeDaemon("127.0.0.1:0");
  }
  void TearDown() override {
    d_.reset();
    std::filesystem::remove_all(dir_);
  }

  void makeDaemon(const std::string& listen) {
    auto sink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    };
    d_ = Daemon::New(configPath(), dir_ + "/config.json", dir_ + "/s", listen, true,
                     std::make_shared<const Logger>(Logger::Sink(sink)));
  }

  std::string configPath() const { return dir_ + "/cfg/config.yml"; }
  std::string markerPath() const { return dir_ + "/cfg/dns-claimed"; }
  std::string sim(const std::string& name) const { return dir_ + "/sim/" + name; }

  void setConnected(bool connected) {
    std::lock_guard lock(d_->tmu);
    d_->tunnelOn = true;
    d_->tunConnected = connected;
  }
  void setServices(const std::string& text) { ASSERT_TRUE(writeFileAtomic(sim("networksetup.services"), text, 0644)); }
  void saveConfig(const FileConfig& cfg) { ASSERT_TRUE(saveFileConfig(configPath(), cfg)); }

  // Every argument list a stand-in ran with so far, and forget them.
  std::vector<Args> callsOf(const std::string& tool) {
    std::vector<Args> calls;
    for (auto& line : splitLines(readFile(sim(tool + ".log")).valueOr("")))
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line).get<Args>());
    std::filesystem::remove(sim(tool + ".log"));
    return calls;
  }
  std::vector<Args> networksetupCalls() { return callsOf("networksetup"); }
  std::vector<Args> routeCalls() { return callsOf("route"); }
  // The stand-in's answer to -getdnsservers.
  std::string dnsServersOf(const std::string& service) {
    auto out = cmdOut("networksetup", {"-getdnsservers", service});
    networksetupCalls();
    return out.valueOr("");
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  bool logged(const std::string& fragment) {
    auto lines = logLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != l.npos; });
  }
  uint16_t proxyPort() {
    std::lock_guard lock(d_->mu);
    return d_->px ? d_->px->udpEndpoint().port() : 0;
  }

  std::string dir_;
  std::unique_ptr<Daemon> d_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

const Args kList{"-listallnetworkservices"};

TEST_F(DnsControl, PrimaryNetworkService) {
  struct Case {
    const char* services;
    const char* want;
  };
  const Case cases[] = {
      {"Bluetooth PAN\nThunderbolt Bridge\nWi-Fi\n", "Wi-Fi"},
      {"*Wi-Fi\nEthernet\n", "Ethernet"},
      {"iPhone USB\r\nUSB 10/100/1000 LAN\r\n", "USB 10/100/1000 LAN"},
      {"*Wi-Fi\nVPN (Office)\nLab\n", "VPN (Office)"},
      {"*Wi-Fi\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.services);
    setServices(c.services);
    EXPECT_EQ(primaryNetworkService(), c.want);
  }
  ASSERT_TRUE(writeFileAtomic(sim("networksetup.fail"), "", 0644));
  EXPECT_EQ(primaryNetworkService(), "");
}

TEST_F(DnsControl, ModeSavedButNotAppliedWhileDisconnectedReleasesALeftoverClaim) {
  // A claim left by a daemon that was killed: the marker names the service.
  setServices("Ethernet\nWi-Fi\n");
  ASSERT_TRUE(mkdirAll(dir_ + "/cfg", 0755));
  ASSERT_TRUE(writeFileAtomic(markerPath(), "Ethernet\n", 0644));
  auto reply = d_->applyDNS("cloudflare", "");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "dns cloudflare saved (applies after MASQUE connect)");
  EXPECT_EQ(loadFileConfigE(configPath()).first.DNS.Mode, "cloudflare");
  EXPECT_FALSE(d_->status().dnsRunning);
  EXPECT_EQ(d_->status().dnsUpstream, "https://cloudflare-dns.com/dns-query");
  EXPECT_THAT(networksetupCalls(), ElementsAre(Args{"-setdnsservers", "Ethernet", "Empty"}));
  EXPECT_FALSE(std::filesystem::exists(markerPath()));
}

TEST_F(DnsControl, ConnectedClaimsTheResolverAndOffGivesItBack) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  FileConfig cfg;
  cfg.Excludes = {"example.net"};
  saveConfig(cfg);
  setConnected(true);

  auto reply = d_->applyDNS("custom", peer->plainAddress());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "dns custom → " + peer->plainAddress());
  Status s = d_->status();
  EXPECT_TRUE(s.dnsRunning);
  EXPECT_EQ(s.dnsMode, "custom");
  EXPECT_EQ(s.dnsErr, "");
  EXPECT_THAT(networksetupCalls(), ElementsAre(kList, Args{"-setdnsservers", "Wi-Fi", "127.0.0.1"}));
  EXPECT_EQ(readFile(markerPath()).valueOr(""), "Wi-Fi\n");
  EXPECT_EQ(dnsServersOf("Wi-Fi"), "127.0.0.1\n");
  FileConfig saved = loadFileConfigE(configPath()).first;
  EXPECT_EQ(saved.DNS.Mode, "custom");
  EXPECT_EQ(saved.DNS.Custom, peer->plainAddress());
  EXPECT_THAT(saved.Excludes, ElementsAre("example.net"));  // the rest as it was
  EXPECT_THAT(*d_->directDoms.load(), ElementsAre("example.net"));
  EXPECT_THAT(kdigShort(proxyPort(), {"www.example.org", "A"}), ElementsAre("10.1.2.3"));

  // A second apply replaces the proxy: the claim is made again.
  ASSERT_TRUE(d_->applyDNS("custom", "").ok());  // the saved custom value
  EXPECT_THAT(networksetupCalls(), ElementsAre(kList, Args{"-setdnsservers", "Wi-Fi", "127.0.0.1"}));

  reply = d_->applyDNS("off", "");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "dns off (system resolver)");
  EXPECT_FALSE(d_->status().dnsRunning);
  EXPECT_THAT(networksetupCalls(), ElementsAre(Args{"-setdnsservers", "Wi-Fi", "Empty"}));
  EXPECT_FALSE(std::filesystem::exists(markerPath()));
  EXPECT_EQ(dnsServersOf("Wi-Fi"), "There aren't any DNS Servers set on Wi-Fi.\n");
}

// The primary service changes while claimed: both services point at the
// proxy until the release, which gives each of them back.
TEST_F(DnsControl, EveryServiceClaimedIsGivenBack) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  setConnected(true);
  setServices("Wi-Fi\nEthernet\n");
  ASSERT_TRUE(d_->applyDNS("custom", peer->plainAddress()).ok());
  setServices("*Wi-Fi\nEthernet\n");
  ASSERT_TRUE(d_->applyDNS("custom", "").ok());
  EXPECT_THAT(networksetupCalls(), ElementsAre(kList, Args{"-setdnsservers", "Wi-Fi", "127.0.0.1"}, kList,
                                               Args{"-setdnsservers", "Ethernet", "127.0.0.1"}));
  EXPECT_EQ(readFile(markerPath()).valueOr(""), "Wi-Fi\nEthernet\n");

  d_->restoreDNSAfterTunnel();
  EXPECT_THAT(networksetupCalls(), ElementsAre(Args{"-setdnsservers", "Wi-Fi", "Empty"},
                                               Args{"-setdnsservers", "Ethernet", "Empty"}));
  EXPECT_EQ(dnsServersOf("Wi-Fi"), "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_EQ(dnsServersOf("Ethernet"), "There aren't any DNS Servers set on Ethernet.\n");
  EXPECT_FALSE(std::filesystem::exists(markerPath()));
}

// A daemon killed while it had claimed Wi-Fi; after the restart Ethernet is
// primary. The new claim keeps the old one, and the release frees both.
TEST_F(DnsControl, AClaimLeftByACrashIsKeptWithTheNextOne) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(mkdirAll(dir_ + "/cfg", 0755));
  ASSERT_TRUE(writeFileAtomic(markerPath(), "Wi-Fi\n", 0644));
  setServices("Ethernet\n*Wi-Fi\n");
  setConnected(true);
  ASSERT_TRUE(d_->applyDNS("custom", peer->plainAddress()).ok());
  EXPECT_EQ(readFile(markerPath()).valueOr(""), "Wi-Fi\nEthernet\n");
  networksetupCalls();
  d_->restoreDNSAfterTunnel();
  EXPECT_THAT(networksetupCalls(), ElementsAre(Args{"-setdnsservers", "Wi-Fi", "Empty"},
                                               Args{"-setdnsservers", "Ethernet", "Empty"}));
}

// Whatever sits at the marker path, the release neither blocks nor follows
// it: a FIFO, a link to a file that names a service, an endless file.
TEST_F(DnsControl, AMarkerThatIsNoPlainFileIsIgnored) {
  ASSERT_TRUE(mkdirAll(dir_ + "/cfg", 0755));
  ASSERT_TRUE(writeFileAtomic(dir_ + "/named", "Wi-Fi\n", 0644));
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(markerPath().c_str(), 0644), 0); }},
      {"symlink", [&] { std::filesystem::create_symlink(dir_ + "/named", markerPath()); }},
      {"oversized", [&] { ASSERT_TRUE(writeFileAtomic(markerPath(), std::string(1 << 20, 'x') + "\nWi-Fi\n", 0644)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(markerPath());
    c.plant();
    auto reply = std::async(std::launch::async, [&] { return d_->applyDNS("off", ""); });
    bool done = reply.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!done) {  // blocked on the FIFO: a writer lets it go
      UniqueFd unblock(::open(markerPath().c_str(), O_WRONLY | O_NONBLOCK));
    }
    ASSERT_TRUE(done) << "the release blocked";
    auto r = reply.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "dns off (system resolver)");
    EXPECT_THAT(networksetupCalls(), IsEmpty());
  }
}

// A folder above the marker's swapped for a link to where a marker names a
// service: the release neither reads that marker nor removes it, and the
// refusal is logged.
TEST_F(DnsControl, AMarkerBehindALinkAboveItsFolderIsLeftAlone) {
  namespace fs = std::filesystem;
  const std::string elsewhere = dir_ + "/elsewhere", above = dir_ + "/home/Ostrel";
  fs::create_directories(elsewhere + "/cfg");
  ASSERT_TRUE(writeFileAtomic(elsewhere + "/cfg/dns-claimed", "Ethernet\n", 0644));
  fs::create_directories(dir_ + "/home");
  fs::create_directory_symlink(elsewhere, above);
  d_ = Daemon::New(above + "/cfg/config.yml", dir_ + "/config.json", dir_ + "/s", "127.0.0.1:0", true,
                   std::make_shared<const Logger>(Logger::Sink([this](std::string_view line) {
                     std::lock_guard lock(logMu_);
                     log_.emplace_back(line);
                   })));
  setServices("Ethernet\nWi-Fi\n");
  d_->freeResolver();
  EXPECT_THAT(networksetupCalls(), IsEmpty());
  EXPECT_EQ(readFile(elsewhere + "/cfg/dns-claimed").valueOr(""), "Ethernet\n");
  EXPECT_TRUE(logged("msg=\"folder refused\" path=" + above + "/cfg err=\"open folder " + above +
                     ": a symbolic link, refused\""));
}

TEST_F(DnsControl, RestoreStopsTheProxyAndReleases) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  setConnected(true);
  ASSERT_TRUE(d_->applyDNS("custom", peer->plainAddress()).ok());
  networksetupCalls();
  d_->restoreDNSAfterTunnel();
  Status s = d_->status();
  EXPECT_FALSE(s.dnsRunning);
  EXPECT_EQ(s.dnsMode, "custom");  // the preference stays
  EXPECT_EQ(s.dnsUpstream, "");
  EXPECT_THAT(networksetupCalls(), ElementsAre(Args{"-setdnsservers", "Wi-Fi", "Empty"}));
  EXPECT_TRUE(logged("msg=\"DNS restored to system after tunnel stop\" preference=custom"));
  d_->restoreDNSAfterTunnel();  // nothing claimed: no networksetup run
  EXPECT_THAT(networksetupCalls(), IsEmpty());
}

TEST_F(DnsControl, BadListenIpIsReportedInStatus) {
  makeDaemon("localhost:53");
  setConnected(true);
  auto reply = d_->applyDNS("cloudflare", "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "bad listen ip \"localhost\"");
  Status s = d_->status();
  EXPECT_EQ(s.dnsErr, "bad listen ip \"localhost\"");
  EXPECT_FALSE(s.dnsRunning);
  EXPECT_THAT(networksetupCalls(), IsEmpty());  // nothing was claimed, nothing to give back
}

TEST_F(DnsControl, ListenerInUseIsAStartFailure) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  makeDaemon("127.0.0.1:" + std::to_string(peer->plain));  // taken by the peer
  setConnected(true);
  auto reply = d_->applyDNS("custom", peer->plainAddress());
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message(), ::testing::StartsWith("start dnsproxy: listen udp 127.0.0.1:"));
  EXPECT_THAT(d_->status().dnsErr, ::testing::StartsWith("listen udp 127.0.0.1:"));
  EXPECT_FALSE(d_->status().dnsRunning);
}

TEST_F(DnsControl, ModeErrorsChangeNothing) {
  for (const char* mode : {"nextdns", "custom", "bogus"}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(d_->applyDNS(mode, "").ok());
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_EQ(d_->status().dnsMode, "cloudflare");
  EXPECT_THAT(networksetupCalls(), IsEmpty());

  FileConfig cfg;
  cfg.DNS.Profile = "abc123";
  cfg.DNS.Device = "My Mac";
  saveConfig(cfg);
  ASSERT_TRUE(d_->applyDNS("nextdns", "").ok());
  EXPECT_EQ(d_->status().dnsUpstream, "https://dns.nextdns.io/abc123/My%20Mac");

  d_->shuttingDown = true;
  auto refused = d_->applyDNS("off", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "shutting down");
}

// An applyDNS that read "connected" just before a disconnect restored DNS
// must not start a proxy and claim the resolver after the restore.
TEST_F(DnsControl, ApplyRacingARestoreLeavesNoClaim) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  setConnected(true);
  Result<std::string> reply = Error("not run");
  {
    std::unique_lock dnsLock(d_->mu);  // applyDNS stops at mu, after reading tunConnected
    std::thread apply([&] { reply = d_->applyDNS("custom", peer->plainAddress()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setConnected(false);
    d_->dnsEpoch.fetch_add(1);  // what restoreDNSAfterTunnel does under mu
    dnsLock.unlock();
    apply.join();
  }
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "dns custom saved (applies after MASQUE connect)");
  EXPECT_FALSE(d_->status().dnsRunning);
  EXPECT_FALSE(std::filesystem::exists(markerPath()));
}

TEST_F(DnsControl, TunnelApplyLogsWithoutSecrets) {
  FileConfig cfg;
  cfg.DNS.Mode = " custom ";
  cfg.DNS.Custom = "https://user:secret@127.0.0.1:1/dns-query?token=abc";
  saveConfig(cfg);
  setConnected(true);
  d_->applyDNSForTunnel();
  EXPECT_TRUE(d_->status().dnsRunning);
  EXPECT_TRUE(logged("msg=\"tunnel DNS\" msg=\"dns custom → https://REDACTED@127.0.0.1:1/dns-query?REDACTED\""));
  EXPECT_FALSE(logged("secret"));
  EXPECT_FALSE(logged("token"));

  cfg.DNS.Mode = "nextdns";
  saveConfig(cfg);
  d_->applyDNSForTunnel();
  EXPECT_TRUE(logged("level=WARN msg=\"tunnel DNS apply failed\" mode=nextdns err=\"nextdns profile not set"));
  EXPECT_TRUE(d_->status().dnsRunning);  // a mode error changes nothing
}

TEST_F(DnsControl, ShutdownStopsTheProxyAndGivesTheResolverBack) {
  auto peer = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
  ASSERT_TRUE(peer);
  setConnected(true);
  ASSERT_TRUE(d_->applyDNS("custom", peer->plainAddress()).ok());
  networksetupCalls();
  d_->Shutdown();
  EXPECT_FALSE(d_->status().dnsRunning);
  EXPECT_FALSE(std::filesystem::exists(markerPath()));
  EXPECT_THAT(networksetupCalls(), ::testing::Contains(Args{"-setdnsservers", "Wi-Fi", "Empty"}));
}

// ---------------------------------------------------------------- the request handler

class DnsHandler : public DnsControl {
 protected:
  void SetUp() override {
    DnsControl::SetUp();
    peer_ = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem");
    ASSERT_TRUE(peer_);
    FileConfig cfg;
    cfg.Excludes = {"*.Direct.Test.", "203.0.113.9"};
    saveConfig(cfg);
    setConnected(true);
    ASSERT_TRUE(d_->applyDNS("custom", peer_->plainAddress()).ok());
    port_ = proxyPort();
  }
  std::optional<UpstreamProcess> peer_;
  uint16_t port_ = 0;
};

TEST_F(DnsHandler, AaaaAnswersGoWhileConnectedForNamesThroughTheTunnel) {
  EXPECT_THAT(kdigShort(port_, {"www.example.org", "ANY"}), ElementsAre("10.1.2.3"));
  EXPECT_THAT(kdigShort(port_, {"www.example.org", "AAAA"}), IsEmpty());
  std::string out = kdig(port_, {"www.example.org", "AAAA"});
  EXPECT_THAT(out, HasSubstr("status: NOERROR"));
  setConnected(false);
  EXPECT_THAT(kdigShort(port_, {"www.example.org", "AAAA"}), ElementsAre("2001:db8::1"));
  EXPECT_EQ(d_->stats().dnsQueries, 4);
}

TEST_F(DnsHandler, DirectNamesKeepTheirIpv6Answers) {
  EXPECT_THAT(kdigShort(port_, {"a.direct.test", "ANY"}), ElementsAre("10.1.2.3", "2001:db8::1"));
  EXPECT_THAT(kdigShort(port_, {"+tcp", "DIRECT.test.", "AAAA"}), ElementsAre("2001:db8::1"));
  EXPECT_THAT(kdigShort(port_, {"baddirect.test", "ANY"}), ElementsAre("10.1.2.3"));
}

TEST_F(DnsHandler, UpstreamFailureIsServfailAndCounted) {
  EXPECT_THAT(kdig(port_, {"fail.example.org", "A"}), HasSubstr("status: SERVFAIL"));
  EXPECT_EQ(d_->stats().dnsQueries, 1);
}

// The route stand-in behind a wrapper that takes 100 ms per run: when kdig
// has its answer, the host route must already be there.
class DnsPins : public DnsHandler {
 protected:
  void SetUp() override {
    DnsHandler::SetUp();
    std::string wrapper = toolsDir() + "/route";
    std::string script = "#!/bin/sh\nsleep 0.1\nexec " + std::string(OSTREL_STANDIN_DIR) + "/route \"$@\"\n";
    ASSERT_TRUE(writeFileAtomic(wrapper, script, 0755));
    ASSERT_TRUE(writeFileAtomic(sim("route.gateway"), "192.0.2.254\n", 0644));  // IPv4 only
  }
  void TearDown() override {
    std::filesystem::remove(toolsDir() + "/route");
    DnsHandler::TearDown();
  }
};

TEST_F(DnsPins, DirectAddressesArePinnedBeforeTheAnswerArrives) {
  EXPECT_THAT(kdigShort(port_, {"a.direct.test", "ANY"}), ElementsAre("10.1.2.3", "2001:db8::1"));
  // Read at once: every route(8) run happened before kdig got its answer.
  EXPECT_THAT(routeCalls(), ElementsAre(Args{"-n", "get", "default"}, Args{"-n", "get", "-inet6", "default"},
                                        Args{"-n", "delete", "-host", "10.1.2.3"},
                                        Args{"-n", "add", "-host", "10.1.2.3", "192.0.2.254"}));
  EXPECT_THAT(readFile(sim("route.table")).valueOr(""), HasSubstr("10.1.2.3/32 gateway 192.0.2.254"));
  EXPECT_EQ(d_->stats().dnsPins, 1);
  EXPECT_EQ(d_->stats().directRoutes, 1);

  // A loopback answer is not pinned; a repeated answer is pinned again.
  EXPECT_THAT(kdigShort(port_, {"loop.direct.test", "A"}), ElementsAre("127.0.0.2"));
  EXPECT_THAT(routeCalls(), IsEmpty());
  EXPECT_THAT(kdigShort(port_, {"b.direct.test", "A"}), ElementsAre("10.1.2.3"));
  EXPECT_EQ(routeCalls().size(), 4u);
  EXPECT_EQ(d_->stats().dnsPins, 2);

  // The pins go with the next clean-up (no need to wait for it).
  std::filesystem::remove(toolsDir() + "/route");
  d_->clearSplitDefault();
  EXPECT_THAT(routeCalls(), ::testing::Contains(Args{"-n", "delete", "-host", "10.1.2.3"}));
  EXPECT_EQ(d_->stats().directRoutes, 0);
}

TEST_F(DnsPins, NoPinsWhileTheTunnelIsOff) {
  {
    std::lock_guard lock(d_->tmu);
    d_->tunnelOn = false;
  }
  EXPECT_THAT(kdigShort(port_, {"a.direct.test", "A"}), ElementsAre("10.1.2.3"));
  auto calls = routeCalls();
  EXPECT_THAT(calls, Not(::testing::Contains(::testing::Contains("add"))));
  EXPECT_EQ(d_->stats().dnsPins, 0);
}

// Names under the direct domain pin.example.test, each answered with an
// address of its own.
class DnsPinBatches : public DnsControl {
 protected:
  static constexpr int kNames = 32;

  void SetUp() override {
    DnsControl::SetUp();
    std::string hosts;
    for (int i = 0; i < kNames; ++i) hosts += address(i) + " " + name(i) + "\n";
    ASSERT_TRUE(writeFileAtomic(dir_ + "/hosts", hosts, 0644));
    peer_ = UpstreamProcess::start(OSTREL_BIN_DIR, dir_ + "/ca.pem", "127.0.0.1", {"--hosts", dir_ + "/hosts"});
    ASSERT_TRUE(peer_);
    FileConfig cfg;
    cfg.Excludes = {"pin.example.test"};
    saveConfig(cfg);
    setConnected(true);
    ASSERT_TRUE(writeFileAtomic(sim("route.gateway"), "192.0.2.254\n", 0644));
    ASSERT_TRUE(d_->applyDNS("custom", peer_->plainAddress()).ok());
    port_ = proxyPort();
  }
  static std::string name(int i) { return "n" + std::to_string(i) + ".pin.example.test"; }
  static std::string address(int i) { return "10.77.0." + std::to_string(i + 1); }
  std::future<std::vector<std::string>> ask(int i) {
    return std::async(std::launch::async, [this, i] { return kdigShort(port_, {"+time=9", name(i), "A"}); });
  }
  // Polls what for up to 10 s.
  static bool eventually(const std::function<bool()>& what) {
    for (int i = 0; i < 1000; ++i) {
      if (what()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return what();
  }

  std::optional<UpstreamProcess> peer_;
  uint16_t port_ = 0;
};

// One answer's batch hangs at its gateway lookup while 31 more answers
// arrive: those 31 are pinned in one batch after it, with one lookup of each
// gateway between them, and every answer reaches its client.
TEST_F(DnsPinBatches, AnswersThatComeTogetherShareOneGatewayLookup) {
  ASSERT_TRUE(writeFileAtomic(sim("route.hang"), "get default\n", 0644));
  std::vector<std::future<std::vector<std::string>>> answers;
  answers.push_back(ask(0));
  ASSERT_TRUE(eventually([&] { return readFile(sim("route.log")).valueOr("").find("get") != std::string::npos; }));
  for (int i = 1; i < kNames; ++i) answers.push_back(ask(i));
  bool queued = eventually([&] { return d_->pinQueue.pending() == kNames - 1; });
  std::filesystem::remove(sim("route.hang"));
  ASSERT_TRUE(queued) << d_->pinQueue.pending();
  for (int i = 0; i < kNames; ++i) EXPECT_THAT(answers[i].get(), ElementsAre(address(i))) << name(i);

  const Args get{"-n", "get", "default"}, get6{"-n", "get", "-inet6", "default"};
  std::vector<Args> want{get, get6, {"-n", "delete", "-host", address(0)},
                         {"-n", "add", "-host", address(0), "192.0.2.254"}, get, get6};
  auto calls = routeCalls();
  ASSERT_EQ(calls.size(), 2u * 2 + 2u * kNames);
  EXPECT_EQ(std::vector<Args>(calls.begin(), calls.begin() + 6), want);
  std::vector<Args> pins(calls.begin() + 6, calls.end());
  for (int i = 1; i < kNames; ++i) {
    EXPECT_THAT(pins, ::testing::Contains(Args{"-n", "add", "-host", address(i), "192.0.2.254"})) << name(i);
    EXPECT_THAT(readFile(sim("route.table")).valueOr(""), HasSubstr(address(i) + "/32 gateway 192.0.2.254"));
  }
  EXPECT_EQ(d_->stats().dnsPins, kNames);
  EXPECT_EQ(d_->stats().directRoutes, kNames);
}

}  // namespace
}  // namespace ostrel::daemon
