/*
 * Builds each attempt's options: datagrams on, the given keep-alive, and a non-zero packet size
 * fixes packets and disables path-MTU discovery.
 */
#include "engine/quic/quic_config.h"

namespace ostrel::engine {

QuicConfig DefaultQuicConfig(std::chrono::nanoseconds keepalivePeriod, uint16_t initialPacketSize) {
  QuicConfig c;
  c.enableDatagrams = true;
  c.keepAlivePeriod = keepalivePeriod;
  if (initialPacketSize != 0) {
    c.initialPacketSize = initialPacketSize;
    c.disablePathMTUDiscovery = true;
  }
  return c;
}

}  // namespace ostrel::engine
