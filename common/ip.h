// IP addresses and prefixes in the forms the system writes and parses:
// canonical text (RFC 5952 for IPv6), IPv4-mapped addresses unmapped on demand.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

class IpAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddress() = default;
  static IpAddress v4(uint32_t hostOrder);
  static IpAddress v4(std::array<uint8_t, 4> bytes);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);
  // Dotted decimal or IPv6 text; no zones, no brackets.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::V4; }
  bool isV6() const { return family_ == Family::V6; }
  bool isV4Mapped() const;
  // An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
  IpAddress unmap() const;
  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return isV4() ? 4 : 16; }
  uint32_t v4HostOrder() const;
  int bitLength() const { return isV4() ? 32 : 128; }

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  // Go's netip.Addr.IsGlobalUnicast: private ranges count as global.
  bool isGlobalUnicast() const;

  std::string toString() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
};

class IpPrefix {
 public:
  IpPrefix() = default;
  IpPrefix(IpAddress addr, int bits) : addr_(addr), bits_(bits) {}
  // "address/bits"; the address stays as written (host bits are not cleared).
  static std::optional<IpPrefix> parse(std::string_view text);

  const IpAddress& address() const { return addr_; }
  int bits() const { return bits_; }
  IpPrefix masked() const;
  bool contains(const IpAddress& a) const;
  std::string toString() const;

  auto operator<=>(const IpPrefix&) const = default;

 private:
  IpAddress addr_;
  int bits_ = 0;
};

}  // namespace ostrel
