// QUIC options of one connection attempt. Only the datagram switch, the
// keep-alive period and the packet size vary; the rest are named constants
// (ngtcp2 0.12 has no idle time-out of its own, so ours is set explicitly).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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
// The length of a server's connection ids, by which it finds a connection
// in a short-header packet.
inline constexpr size_t kQuicServerCidLength = 18;
// A peer that sends nothing at all for this long while our ack-eliciting
// packets (data, or the keep-alive's PING) wait for an answer is gone: an
// edge that died without a word, or a path that drops everything. A live
// peer acknowledges within a round trip and its ACK delay, so under load its
// packets keep coming; the limit never falls below three probe time-outs.
inline constexpr std::chrono::nanoseconds kQuicPeerSilenceLimit = std::chrono::seconds(3);

struct QuicConfig {
  bool enableDatagrams = true;
  // PING after this much quiet; zero sends none.
  std::chrono::nanoseconds keepAlivePeriod{0};
  // Non-zero: every packet is this size and path-MTU discovery is off.
  uint16_t initialPacketSize = 0;
  bool disablePathMTUDiscovery = false;
  std::chrono::nanoseconds maxIdleTimeout = kQuicMaxIdleTimeout;
  std::chrono::nanoseconds handshakeTimeout = kQuicHandshakeTimeout;
  // A client connection ends after this much silence of the peer while
  // packets wait for its answer; zero turns the check off.
  std::chrono::nanoseconds peerSilenceLimit = kQuicPeerSilenceLimit;
  // The largest DATAGRAM frame we take (max_datagram_frame_size), when
  // datagrams are on.
  uint64_t maxDatagramFrameSize = kQuicMaxRecvUdpPayload;
  // A server's stateless reset tokens derive from this secret (RFC 9000,
  // section 10.3), so that a server started again with the same secret can
  // end its predecessor's connections at once; empty: random tokens, and no
  // resets are sent.
  std::vector<uint8_t> statelessResetSecret;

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
