// The loop's view of a batch device. The device reads and writes its own
// header apart (readv, writev), so packets go straight into the loop's
// buffers and out of the connection's, and nothing is staged or copied
// here. Safe for one reader and any number of writers.
#pragma once

#include <memory>

#include "engine/api/tunnel_device.h"
#include "engine/nativetun/tun_device.h"

namespace ostrel::engine {

class NetstackAdapter final : public TunnelDevice {
 public:
  explicit NetstackAdapter(std::shared_ptr<TunDevice> device) : device_(std::move(device)) {}

  Result<size_t> readPacket(std::span<uint8_t> buffer, std::stop_token stop) override;
  Result<void> writePacket(std::span<const uint8_t> packet) override;
  Result<size_t> readPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                             std::stop_token stop) override {
    return device_->read(bufs, sizes, offset, stop);
  }
  Result<void> writePackets(std::span<const std::span<const uint8_t>> packets) override;
  size_t batchSize() const override { return device_->batchSize(); }

 private:
  std::shared_ptr<TunDevice> device_;
};

}  // namespace ostrel::engine
