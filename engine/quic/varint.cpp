/*
 * Writes and reads QUIC variable-length integers: the writer picks 1, 2, 4 or 8 bytes from the
 * value and stores it big-endian under a length prefix, and the reader takes the length back from
 * the first byte.
 */
#include "engine/quic/varint.h"

namespace ostrel::engine {

size_t varintLength(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

uint8_t* putVarint(uint8_t* p, uint64_t v) {
  size_t n = varintLength(v);
  static constexpr uint8_t kPrefix[] = {0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  p[0] |= kPrefix[n - 1];
  return p + n;
}

void appendVarint(std::string& out, uint64_t v) {
  uint8_t buf[8];
  uint8_t* end = putVarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

std::optional<Varint> readVarint(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  // For a first byte of 0x7b, 0x7b >> 6 = 1, so n = 1 << 1 = 2 bytes.
  size_t n = size_t{1} << (data[0] >> 6);
  if (data.size() < n) return std::nullopt;
  // The mask clears the two prefix bits, so only value bits remain.
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | data[i];
  return Varint{v, n};
}

}  // namespace ostrel::engine
