// The packet device as the tunnel loop sees it: one IP packet per call for
// the idle wait and the ICMP injector, batches for the pumps.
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

  // readPacket() for up to bufs.size() packets that have arrived: packet i
  // into bufs[i] from offset on, its length in sizes[i]; the number read.
  virtual Result<size_t> readPackets(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     size_t offset, std::stop_token stop) = 0;
  // writePacket() for several, in order.
  virtual Result<void> writePackets(std::span<const std::span<const uint8_t>> packets) = 0;
  // How many packets a batch should have room for.
  virtual size_t batchSize() const = 0;
};

}  // namespace ostrel::engine
