// The engine's native-TUN run: config.json becomes a TLS identity and an
// endpoint, a utun device is made and set up, the daemon learns its name,
// and the tunnel is kept alive on it until the daemon's stop.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "engine/api/tunnel_device.h"
#include "engine/nativetun/native_tun_config.h"
#include "engine/nativetun/tun_device.h"

namespace ostrel::engine {

// Fails only before the tunnel loop starts; once the device exists it blocks
// until stop is requested, then closes the device and returns nothing.
Result<void> Run(std::stop_token stop, NativeTunConfig cfg);

struct CreatedDevice {
  std::shared_ptr<TunnelDevice> device;  // the loop's view
  std::string name;                      // as the system named it: utun4
  std::shared_ptr<TunDevice> closer;     // close() removes the device
};

// A utun device with config.json's addresses, the MTU, and up; a device that
// fails its set-up is closed before the error returns.
Result<CreatedDevice> createDevice(const NativeTunConfig& cfg);

}  // namespace ostrel::engine
