/*
 * Makes, parses and prints 16-byte UUIDs. random() fills the bytes from getrandom, falling back to
 * std::random_device, then sets the version and variant bits. parse() reads 32 hex digits around
 * four fixed hyphens, and text() writes them back in upper case.
 */
#include "app/services/uuid.h"

#include <sys/random.h>

#include <random>

namespace ostrel::app {

namespace {

constexpr size_t kTextLength = 36;

// Hyphen positions of the 8-4-4-4-12 text form.
bool isHyphenAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// getrandom may return fewer bytes than asked, so the loop continues from where it stopped. An
// error or zero ends the loop, and std::random_device fills the rest.
void fillRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got <= 0) break;
    out += got;
    n -= static_cast<size_t>(got);
  }
  if (n == 0) return;
  // getrandom cannot fail on a sane kernel; never hand out a fixed id anyway.
  std::random_device rd;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

}  // namespace

Uuid Uuid::random() {
  Uuid u;
  fillRandom(u.bytes_.data(), u.bytes_.size());
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0F) | 0x40);  // version 4
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Uuid u;
  size_t nibble = 0;
  for (size_t i = 0; i < kTextLength; ++i) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    uint8_t& b = u.bytes_[nibble / 2];
    // Two digits per byte: an even digit overwrites the byte's high half, an odd one ORs in the
    // low half, so "4a" gives 0x40, then 0x4A.
    b = static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : b | v);
    ++nibble;
  }
  return u;
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kTextLength);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace ostrel::app
