// The tunnel engine linked into ostreld.
#include "daemon/supervision.h"
#include "engine/config/config.h"
#include "engine/config/endpoint.h"

namespace ostrel::daemon {

namespace {

class BuiltinEngine : public TunnelEngine {
 public:
  Result<void> LoadConfig(const std::string& path) override { return engine::LoadConfig(path); }
  void setNAT64Prefix(const std::string& prefix) override { engine::engineNAT64Prefix = prefix; }
  Result<std::string> SelectEndpointFromConfig(bool http2, bool useIPv6, int port) override {
    auto ep = engine::SelectEndpointFromConfig(http2, useIPv6, port);
    if (!ep) return ep.error();
    return ep->toString();
  }
  // The native-TUN run lands with the tunnel loop.
  Result<void> Run(std::stop_token, engine::NativeTunConfig) override {
    return Error("native tun run not built in");
  }
};

}  // namespace

std::shared_ptr<TunnelEngine> builtinTunnelEngine() { return std::make_shared<BuiltinEngine>(); }

}  // namespace ostrel::daemon
