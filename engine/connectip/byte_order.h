// Big-endian (network order) fields of packet headers.
#pragma once

#include <cstdint>

namespace ostrel::engine::connectip {

// For example, bytes {0x12, 0x34} give 0x1234.
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Two big-endian halves: bytes 01 02 03 04 give 0x01020304.
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

}  // namespace ostrel::engine::connectip
