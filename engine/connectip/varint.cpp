/*
 * Encodes and decodes QUIC variable-length integers, whose first byte's top two bits give the
 * length.
 */
#include "engine/connectip/varint.h"

namespace ostrel::engine::connectip {

std::optional<Varint> readVarint(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  // A first byte of 0x40 has top bits 01, so the integer takes 2 bytes.
  size_t size = size_t(1) << (data[0] >> 6);
  if (data.size() < size) return std::nullopt;
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < size; ++i) v = v << 8 | data[i];
  return Varint{v, size};
}

size_t varintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t(1) << 30)) return 4;
  return 8;
}

size_t writeVarint(uint8_t* out, uint64_t v) {
  size_t size = varintSize(v);
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  // Writes the value big-endian from the last byte back, then ORs the length prefix into the first
  // byte; 300 takes 2 bytes, 0x01 0x2c, before the prefix.
  for (size_t i = size; i-- > 0; v >>= 8) out[i] = uint8_t(v);
  out[0] |= kPrefix[size];
  return size;
}

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[8];
  size_t n = writeVarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace ostrel::engine::connectip
