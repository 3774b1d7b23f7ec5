// The tunnel engine linked into ostreld.
#include "daemon/supervision.h"

namespace ostrel::daemon {

namespace {

// Until the engine library is linked in: every start fails at the
// configuration, as with a missing config.json.
class MissingEngine : public TunnelEngine {
 public:
  Result<void> LoadConfig(const std::string&) override { return Error("tunnel engine not built in"); }
  void setNAT64Prefix(const std::string&) override {}
  Result<std::string> SelectEndpointFromConfig(bool, bool, int) override {
    return Error("tunnel engine not built in");
  }
  Result<void> Run(std::stop_token, engine::NativeTunConfig) override { return Error("tunnel engine not built in"); }
};

}  // namespace

std::shared_ptr<TunnelEngine> builtinTunnelEngine() { return std::make_shared<MissingEngine>(); }

}  // namespace ostrel::daemon
