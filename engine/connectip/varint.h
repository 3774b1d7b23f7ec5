// QUIC variable-length integers (RFC 9000 section 16), the integers of
// capsules and of HTTP datagram context ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::engine::connectip {

inline constexpr uint64_t kVarintMax = (uint64_t(1) << 62) - 1;

struct Varint {
  uint64_t value;
  size_t size;  // bytes it took
};

// Nothing when data holds less than the whole integer.
std::optional<Varint> readVarint(std::span<const uint8_t> data);
// 1, 2, 4 or 8; v must not exceed kVarintMax.
size_t varintSize(uint64_t v);
// Writes the shortest form at out (which has varintSize(v) bytes); returns it.
size_t writeVarint(uint8_t* out, uint64_t v);
void appendVarint(std::vector<uint8_t>& out, uint64_t v);

}  // namespace ostrel::engine::connectip
