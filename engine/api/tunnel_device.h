// The packet device as the tunnel loop sees it: one IP packet per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "common/result.h"

namespace ostrel::engine {

class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Reads one IP packet into buffer and returns its length. A stop request
  // ends the wait with an error and consumes no packet. One reader at a time.
  virtual Result<size_t> readPacket(std::span<uint8_t> buffer, std::stop_token stop) = 0;
  // Writes one IP packet. Safe from several threads at once.
  virtual Result<void> writePacket(std::span<const uint8_t> packet) = 0;
};

}  // namespace ostrel::engine
