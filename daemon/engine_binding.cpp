// The tunnel engine linked into ostreld.
#include "daemon/supervision.h"
#include "engine/config/config.h"
#include "engine/config/endpoint.h"
#include "engine/nativetun/native_tun.h"

namespace ostrel::daemon {

namespace {

// Implements TunnelEngine by forwarding each call to the engine library's free functions and
// globals.
class BuiltinEngine : public TunnelEngine {
 public:
  Result<void> LoadConfig(const std::string& path) override { return engine::LoadConfig(path); }
  // The prefix goes into a global of the engine, not into this object, so every BuiltinEngine
  // shares it.
  void setNAT64Prefix(const std::string& prefix) override { engine::engineNAT64Prefix = prefix; }
  Result<std::string> SelectEndpointFromConfig(bool http2, bool useIPv6, int port) override {
    // A selection error passes through unchanged; on success the chosen endpoint is returned in
    // its text form.
    auto ep = engine::SelectEndpointFromConfig(http2, useIPv6, port);
    if (!ep) return ep.error();
    return ep->toString();
  }
  Result<void> Run(std::stop_token stop, engine::NativeTunConfig cfg) override {
    return engine::Run(std::move(stop), std::move(cfg));
  }
};

}  // namespace

// Each call makes a new object, but they all act on the same engine state.
std::shared_ptr<TunnelEngine> builtinTunnelEngine() { return std::make_shared<BuiltinEngine>(); }

}  // namespace ostrel::daemon
