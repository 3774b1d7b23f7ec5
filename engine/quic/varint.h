// QUIC variable-length integers (RFC 9000, section 16): 1, 2, 4 or 8 bytes,
// the two high bits of the first byte giving the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ostrel::engine {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

struct Varint {
  uint64_t value;
  size_t length;  // bytes it took
};

// 1, 2, 4 or 8; values above kMaxVarint cannot be written.
size_t varintLength(uint64_t v);
// Writes v at p (varintLength(v) bytes) and returns the byte after it.
uint8_t* putVarint(uint8_t* p, uint64_t v);
void appendVarint(std::string& out, uint64_t v);
// The varint at the start of data; nothing when data ends inside it.
std::optional<Varint> readVarint(std::span<const uint8_t> data);

}  // namespace ostrel::engine
