// IP packets at the edge of the tunnel: the checks a packet must pass before
// it is sent or delivered (version, header and total length), and the ICMP
// answers the connection composes when a packet is too large to carry:
// IPv4 "fragmentation needed" with the next-hop MTU, IPv6 "packet too big".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace ostrel::engine::connectip {

// The packet itself, cut to the length its header gives (a datagram may carry
// padding behind it); kBadPacket when it is no IPv4 or IPv6 packet or its
// lengths do not fit.
Result<std::span<const uint8_t>> checkPacket(std::span<const uint8_t> data);

// The one's-complement sum (RFC 1071) of data as 16-bit big-endian words,
// plus initial, folded to 16 bits and not complemented: what a partial
// checksum field holds, and what adds up piece by piece (pieces of even
// length but the last).
uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial = 0);

// The Internet checksum (RFC 1071) of data, folded and complemented.
uint16_t internetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

// Writes into out the ICMP answer telling the sender of packet (a checked
// packet) that only mtu bytes pass, addressed from the packet's destination
// back to its source; returns the answer's size, 0 when none is due (an ICMP
// error never answers another, IPv4 without DF is not refused this way).
// out needs kMaxIcmpAnswer bytes.
inline constexpr size_t kMaxIcmpAnswer = 1280;
size_t composePacketTooBig(std::span<const uint8_t> packet, size_t mtu, std::span<uint8_t> out);

}  // namespace ostrel::engine::connectip
