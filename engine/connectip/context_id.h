// Context ids of HTTP datagrams (RFC 9484 section 6): every datagram payload
// starts with one as a variable-length integer; 0 carries a whole IP packet.
// Other ids belong to extensions we do not speak, and their datagrams are
// dropped.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace ostrel::engine::connectip {

inline constexpr uint64_t kIpPacketContextId = 0;
// The encoding of context id 0: one byte, 0x00.
inline constexpr size_t kIpPacketContextIdSize = 1;

struct ContextPayload {
  uint64_t contextId;
  std::span<const uint8_t> payload;
};

// Splits a datagram payload into its context id and the rest; fails
// (kBadPacket) when the id is cut off.
Result<ContextPayload> splitContextId(std::span<const uint8_t> datagram);

}  // namespace ostrel::engine::connectip
