/*
 * Stores every address in a 16-byte array plus a family tag, with IPv4 using only the first 4
 * bytes and the rest left zero. Text is converted through inet_pton and inet_ntop. Each classifier
 * tests IPv4 bytes directly, sends IPv4-mapped IPv6 through unmap(), and otherwise tests the IPv6
 * bytes. IpPrefix keeps its address as given: masked() clears host bits on demand, and contains()
 * compares two masked copies.
 */
#include "common/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/text.h"

namespace ostrel {

// The most significant byte comes first, so 0xC0A80001 becomes 192.168.0.1.
IpAddress IpAddress::v4(uint32_t h) {
  return v4(std::array<uint8_t, 4>{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)});
}

IpAddress IpAddress::v4(std::array<uint8_t, 4> b) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& b) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: a NUL would end the address early.
  std::string s(text);
  // The '%' check refuses zoned text such as "fe80::1%eth0". An empty string fails here rather
  // than in inet_pton.
  if (s.empty() || s.find_first_of(std::string_view("%\0", 2)) != std::string::npos) return std::nullopt;
  IpAddress a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
    a.family_ = Family::V4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) return std::nullopt;
  a.family_ = Family::V6;
  return a;
}

bool IpAddress::isV4Mapped() const {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return isV6() && std::memcmp(bytes_.data(), prefix, 12) == 0;
}

IpAddress IpAddress::unmap() const {
  if (!isV4Mapped()) return *this;
  return v4(std::array<uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

uint32_t IpAddress::v4HostOrder() const {
  return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 | bytes_[3];
}

bool IpAddress::isUnspecified() const {
  for (size_t i = 0; i < size(); ++i)
    if (bytes_[i]) return false;
  return true;
}

bool IpAddress::isLoopback() const {
  if (isV4()) return bytes_[0] == 127;
  if (isV4Mapped()) return unmap().isLoopback();
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

bool IpAddress::isMulticast() const {
  if (isV4()) return (bytes_[0] & 0xF0) == 0xE0;
  if (isV4Mapped()) return unmap().isMulticast();
  return bytes_[0] == 0xFF;
}

bool IpAddress::isLinkLocalUnicast() const {
  if (isV4()) return bytes_[0] == 169 && bytes_[1] == 254;
  if (isV4Mapped()) return unmap().isLinkLocalUnicast();
  // fe80::/10 is matched by a first byte of 0xFE and a top two bits of 10 in the second byte.
  return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IpAddress::isLinkLocalMulticast() const {
  if (isV4()) return bytes_[0] == 224 && bytes_[1] == 0 && bytes_[2] == 0;
  if (isV4Mapped()) return unmap().isLinkLocalMulticast();
  // The low nibble of the second byte is the scope, and 2 means link-local, so ff02::1 matches.
  return bytes_[0] == 0xFF && (bytes_[1] & 0x0F) == 0x02;
}

bool IpAddress::isGlobalUnicast() const {
  IpAddress a = unmap();
  if (a.isV4() && a.v4HostOrder() == 0xFFFFFFFFu) return false;
  return !(a.isUnspecified() || a.isLoopback() || a.isMulticast() || a.isLinkLocalUnicast());
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN];
  // An empty string is returned if inet_ntop fails.
  if (!inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf)) return "";
  return buf;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddress::parse(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  // An empty bit count is refused, and so is a leading zero such as "/08".
  if (!addr || bitsText.empty() || (bitsText.size() > 1 && bitsText[0] == '0')) return std::nullopt;
  // Only digits are allowed, so "+8" or "-0" fail before parseInt sees them.
  for (char c : bitsText)
    if (c < '0' || c > '9') return std::nullopt;
  auto bits = parseInt(bitsText);
  // The limit follows the address family: up to 32 bits for IPv4 and 128 for IPv6.
  if (!bits || *bits < 0 || *bits > addr->bitLength()) return std::nullopt;
  return IpPrefix(*addr, static_cast<int>(*bits));
}

IpPrefix IpPrefix::masked() const {
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), addr_.bytes(), addr_.size());
  for (size_t i = 0; i < addr_.size(); ++i) {
    // This is how many bits of byte i lie inside the prefix, clamped to 0..8. For /20, byte 2
    // keeps 4 bits: 0xFF00 >> 4 gives 0x0FF0, which is 0xF0 as a byte.
    int keep = std::max(0, std::min(8, bits_ - static_cast<int>(i) * 8));
    b[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  IpAddress a = addr_.isV4() ? IpAddress::v4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}) : IpAddress::v6(b);
  return IpPrefix(a, bits_);
}

bool IpPrefix::contains(const IpAddress& a) const {
  if (a.family() != addr_.family()) return false;
  // Masks a to this prefix's length and compares it with this prefix's own masked address, so host
  // bits on either side do not matter. A mapped IPv6 address never matches an IPv4 prefix.
  return IpPrefix(a, bits_).masked().address() == masked().address();
}

std::string IpPrefix::toString() const { return addr_.toString() + "/" + std::to_string(bits_); }

}  // namespace ostrel
