// SystemProxy: switches the proxy settings of the primary network service to
// the local proxies (fixed web, secure web and SOCKS proxies, or the
// automatic configuration at the relay's /proxy.pac) with networksetup, and
// puts the user's settings back at the end of a connection.
//
// The user's settings are captured before the first change, kept in memory
// and, with a capture file, on disk until a restore, so that a run that ends
// without its restore (a crash) leaves them to the next launch. What the app
// itself switched on (our host at our ports, our /proxy.pac) is never taken
// for the user's: a capture holds it as off. A switch that fails half-way is
// rolled back to the capture; without a capture, the end of a connection
// switches off only settings that point at our own proxies (left by an
// earlier run, maybe with other ports): our host with any port, or the
// relay's /proxy.pac on it.
//
// A capture kept by an earlier run is settled before anything else is done:
// it goes back while the system still shows that run's proxies, and is only
// dropped once the user has set things since.
//
// Every operation blocks while networksetup runs; operations are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ostrel::app {

// ProxyError: commandFailed carries the tool's output (its message); noService
// has a fixed text; a tool that cannot start gives the launch error.
enum ProxyErrorCode { kProxyCommandFailed = 1, kProxyNoService = 2, kProxyLaunchFailed = 3 };

inline constexpr const char* kNoServiceText = "找不到可用的网络服务（Wi-Fi / Ethernet）";

class SystemProxy {
 public:
  struct Snapshot {
    std::string service;
    bool enabled = false;
    std::string host;
    std::string port;
    bool operator==(const Snapshot&) const = default;
  };
  struct PriorState {
    std::string service;
    Snapshot web, secureWeb, socks;
    bool autoProxyEnabled = false;
    std::string autoProxyURL;
    bool autoDiscovery = false;
    std::vector<std::string> bypassDomains;
    bool operator==(const PriorState&) const = default;
  };
  // The local proxies as the switch-on operations write them; their host is
  // how leftovers of an earlier run are recognised.
  struct LocalProxies {
    std::string host = "127.0.0.1";
    int httpPort = 19998;
    int socksPort = 19999;
  };

  // networksetup from the tool table, the wall clock, the capture file
  // "proxy-capture.json" in the app's Application Support folder.
  static SystemProxy& shared();
  // Without a capture file the capture lives in memory only.
  SystemProxy(std::string networksetup, std::function<int64_t()> nowSeconds, std::string captureFile = {});

  // Full mode: web and secure web proxies at host:httpPort, SOCKS at
  // host:socksPort, and the bypass list.
  Result<void> enableManualProxies(const std::string& host, int httpPort, int socksPort,
                                   const std::vector<std::string>& bypassDomains);
  // Automatic split: the automatic configuration at the relay's document;
  // the SOCKS port is only for recognising our own SOCKS proxy.
  Result<void> enableAutoSplit(const std::string& host, int httpPort, int socksPort);
  // End of a connection: the capture goes back (once), this run's or a kept
  // one; without one, only our own leftovers are switched off.
  Result<void> restoreOrDisable(bool socksOnly, const LocalProxies& ours);
  // At launch, the end of a run that ended without its restore: settles a
  // kept capture. True when one went back; nothing while this run has a
  // capture of its own.
  Result<bool> restoreKeptCapture();

  std::vector<std::string> listNetworkServices() const;
  std::optional<std::string> primaryNetworkService() const;
  std::optional<PriorState> captured() const;

 private:
  std::string run(const std::vector<std::string>& args) const;
  Result<std::string> runThrowing(const std::vector<std::string>& args) const;
  Snapshot readProxy(const std::string& flag, const std::string& service) const;
  std::pair<bool, std::string> readAutoProxy(const std::string& service) const;
  bool readAutoDiscovery(const std::string& service) const;
  std::vector<std::string> readBypassDomains(const std::string& service) const;
  void capturePriorIfNeeded(const std::string& service, const LocalProxies& ours);
  // The kept capture's restore, when it went back; none when there was none
  // or it was only dropped.
  std::optional<Result<void>> settleKeptCaptureLocked();
  bool showsOurs(const std::string& service, const LocalProxies& ours) const;
  void keepCapture(const PriorState& prior, const LocalProxies& ours) const;
  void forgetKeptCapture() const;
  void diagnostic(const std::string& line) const;
  Result<void> setBypassDomains(const std::string& service, const std::vector<std::string>& domains) const;
  Result<void> applyProxy(const std::string& setCmd, const std::string& stateCmd, const Snapshot& snap) const;
  Result<void> restore(const PriorState& prior) const;
  // Our host, at the port when one is given, else at any.
  static bool isOurProxy(const Snapshot& s, const std::string& host, std::optional<int> port = std::nullopt);
  static bool isOurRoutingURL(std::string_view url, const std::string& host, std::optional<int> port = std::nullopt);
  Result<void> disableLeftovers(const std::string& service, bool socksOnly, const LocalProxies& ours) const;
  Result<void> rollBack(Error cause);

  const std::string networksetup_;
  const std::function<int64_t()> now_;
  const std::string captureFile_;
  std::mutex opMu_;  // one operation at a time; taken before priorLock_; guards the capture file
  mutable std::mutex priorLock_;
  std::optional<PriorState> prior_;
};

}  // namespace ostrel::app
