// Tunnel supervision: start, stop and restart under opMu, the supervisor that
// runs the engine with back-off, the engine's three callbacks, and the
// gateway watcher. The engine is reached through TunnelEngine so that tests
// can script it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "engine/nativetun/native_tun_config.h"

namespace ostrel::daemon {

// What the daemon needs of the tunnel engine.
class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // Loads config.json into the engine's one in-memory copy.
  virtual Result<void> LoadConfig(const std::string& path) = 0;
  // The engine's NAT64 prefix; empty for none.
  virtual void setNAT64Prefix(const std::string& prefix) = 0;
  // The endpoint a run would use, as host:port text.
  virtual Result<std::string> SelectEndpointFromConfig(bool http2, bool useIPv6, int port) = 0;
  // Blocks until stop is requested (then success) or the run cannot go on.
  virtual Result<void> Run(std::stop_token stop, engine::NativeTunConfig cfg) = 0;
};

// The engine linked into this daemon.
std::shared_ptr<TunnelEngine> builtinTunnelEngine();

// Waits of the supervision; tests shorten them.
struct SupervisionTimings {
  std::chrono::milliseconds firstRetry{1000};     // the supervisor's first back-off
  std::chrono::milliseconds doubleBelow{30000};   // the delay doubles while below this
  std::chrono::milliseconds stopWait{3000};       // a stop waits this long for the engine
  std::chrono::milliseconds previousWait{5000};   // a start waits this long for the last supervisor
  std::chrono::milliseconds gatewayTick{5000};    // the gateway watcher's period
};

}  // namespace ostrel::daemon
