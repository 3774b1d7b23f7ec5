// QUIC options of one connection attempt. Only the datagram switch, the
// keep-alive period and the packet size vary; the rest are named constants
// (ngtcp2 0.12 has no idle time-out of its own, so ours is set explicitly).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel::engine {

// A connection with no packet from the peer for this long is closed.
inline constexpr std::chrono::nanoseconds kQuicMaxIdleTimeout = std::chrono::seconds(30);
// Bound on the whole handshake.
inline constexpr std::chrono::nanoseconds kQuicHandshakeTimeout = std::chrono::seconds(10);
// Largest UDP payload we receive and announce (max_udp_payload_size); a
// DATAGRAM frame never exceeds it.
inline constexpr size_t kQuicMaxRecvUdpPayload = 2048;
// Cap of path-MTU discovery when it runs. ngtcp2 probes sizes from a table
// (1406, 1342, 1232, 1444) up to the cap, so the cap picks the first probe:
// 1342 bytes carry a datagram with a 1280-byte IP packet (the tunnel's MTU)
// behind a destination connection id of up to 20 bytes, and its answer comes
// within a round trip of the handshake, not after a larger probe was lost
// three times.
inline constexpr size_t kQuicMaxPmtudUdpPayload = 1342;
// QUIC's floor: a client's Initial packets are never smaller.
inline constexpr size_t kQuicMinUdpPayload = 1200;

struct QuicConfig {
  bool enableDatagrams = true;
  // PING after this much quiet; zero sends none.
  std::chrono::nanoseconds keepAlivePeriod{0};
  // Non-zero: every packet is this size and path-MTU discovery is off.
  uint16_t initialPacketSize = 0;
  bool disablePathMTUDiscovery = false;
  std::chrono::nanoseconds maxIdleTimeout = kQuicMaxIdleTimeout;
  std::chrono::nanoseconds handshakeTimeout = kQuicHandshakeTimeout;

  // The largest UDP payload this endpoint sends.
  size_t maxSendUdpPayload() const {
    if (initialPacketSize == 0) return kQuicMaxPmtudUdpPayload;
    return initialPacketSize < kQuicMinUdpPayload ? kQuicMinUdpPayload : initialPacketSize;
  }
};

// Fresh options for every attempt: datagrams on, the keep-alive period, and
// with a non-zero initial packet size that size with path-MTU discovery off.
QuicConfig DefaultQuicConfig(std::chrono::nanoseconds keepalivePeriod, uint16_t initialPacketSize);

}  // namespace ostrel::engine
