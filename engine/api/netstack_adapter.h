// The loop's one-packet view of a batch device: each call moves one packet
// through a staging buffer that holds the device's header offset in front of
// it. Staging buffers come from a pool and grow on demand, so the steady
// state allocates nothing. Safe for one reader and any number of writers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/api/tunnel_device.h"
#include "engine/nativetun/tun_device.h"

namespace ostrel::engine {

class NetstackAdapter final : public TunnelDevice {
 public:
  NetstackAdapter(std::shared_ptr<TunDevice> device, size_t offset) : device_(std::move(device)), offset_(offset) {}

  Result<size_t> readPacket(std::span<uint8_t> buffer, std::stop_token stop) override;
  Result<void> writePacket(std::span<const uint8_t> packet) override;

 private:
  using Staging = std::vector<uint8_t>;
  // An emptied staging buffer with room for at least size bytes.
  Staging takeStaging(size_t size);
  void giveStaging(Staging staging);

  std::shared_ptr<TunDevice> device_;
  size_t offset_;
  std::mutex mu_;
  std::vector<Staging> staging_;
};

}  // namespace ostrel::engine
