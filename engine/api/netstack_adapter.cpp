/*
 * Maps TunnelDevice's single-packet and batch calls onto the TunDevice's batch read and write.
 */
#include "engine/api/netstack_adapter.h"

namespace ostrel::engine {

Result<size_t> NetstackAdapter::readPacket(std::span<uint8_t> buffer, std::stop_token stop) {
  size_t size = 0;
  std::span<uint8_t> bufs[1] = {buffer};
  // This is a one-element batch at offset 0, and the packet's length comes back through size, not
  // through the read's count.
  auto n = device_->read(bufs, std::span(&size, 1), 0, stop);
  if (!n) return n.error();
  return size;
}

Result<void> NetstackAdapter::writePacket(std::span<const uint8_t> packet) { return writePackets({&packet, 1}); }

Result<void> NetstackAdapter::writePackets(std::span<const std::span<const uint8_t>> packets) {
  if (auto n = device_->write(packets); !n) return n.error();
  return {};
}

}  // namespace ostrel::engine
