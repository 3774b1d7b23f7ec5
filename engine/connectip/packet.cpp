#include "engine/connectip/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "engine/connectip/byte_order.h"
#include "engine/connectip/ip_connection.h"

namespace ostrel::engine::connectip {

namespace {

constexpr size_t kIpv4Header = 20, kIpv6Header = 40, kIcmpHeader = 8;
// RFC 1812: an ICMPv4 error carries as much of the packet as fits in 576 bytes.
constexpr size_t kMaxIcmpv4Answer = 576;
constexpr uint8_t kProtoIcmp = 1, kProtoIcmpv6 = 58;


Error bad(std::string text) { return Error(std::move(text), kBadPacket); }

// An ICMP error message must never answer another one (RFC 1122, RFC 4443).
bool isIcmpError(std::span<const uint8_t> p) {
  if ((p[0] >> 4) == 4) {
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (p[9] != kProtoIcmp || p.size() <= ihl) return false;
    uint8_t type = p[ihl];
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
  }
  return p[6] == kProtoIcmpv6 && p.size() > kIpv6Header && p[kIpv6Header] < 128;
}

size_t composeV4(std::span<const uint8_t> p, size_t mtu, std::span<uint8_t> out) {
  bool dontFragment = p[6] & 0x40;
  if (!dontFragment) return 0;
  size_t quoted = std::min(p.size(), kMaxIcmpv4Answer - kIpv4Header - kIcmpHeader);
  size_t total = kIpv4Header + kIcmpHeader + quoted;
  uint8_t* ip = out.data();
  std::memset(ip, 0, kIpv4Header + kIcmpHeader);
  ip[0] = 0x45;
  put16(ip + 2, uint16_t(total));
  ip[8] = 64;
  ip[9] = kProtoIcmp;
  std::memcpy(ip + 12, p.data() + 16, 4);  // from the packet's destination
  std::memcpy(ip + 16, p.data() + 12, 4);  // to its source
  put16(ip + 10, internetChecksum({ip, kIpv4Header}));
  uint8_t* icmp = ip + kIpv4Header;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed and DF set
  put16(icmp + 6, uint16_t(std::min<size_t>(mtu, 0xffff)));
  std::memcpy(icmp + kIcmpHeader, p.data(), quoted);
  put16(icmp + 2, internetChecksum({icmp, kIcmpHeader + quoted}));
  return total;
}

size_t composeV6(std::span<const uint8_t> p, size_t mtu, std::span<uint8_t> out) {
  size_t quoted = std::min(p.size(), kMaxIcmpAnswer - kIpv6Header - kIcmpHeader);
  size_t payload = kIcmpHeader + quoted;
  uint8_t* ip = out.data();
  std::memset(ip, 0, kIpv6Header + kIcmpHeader);
  ip[0] = 0x60;
  put16(ip + 4, uint16_t(payload));
  ip[6] = kProtoIcmpv6;
  ip[7] = 64;
  std::memcpy(ip + 8, p.data() + 24, 16);   // from the packet's destination
  std::memcpy(ip + 24, p.data() + 8, 16);   // to its source
  uint8_t* icmp = ip + kIpv6Header;
  icmp[0] = 2;  // packet too big
  put32(icmp + 4, uint32_t(mtu));
  std::memcpy(icmp + kIcmpHeader, p.data(), quoted);
  // Pseudo-header: source, destination, upper-layer length, next header.
  uint32_t acc = onesSum({ip + 8, 32});
  acc += uint32_t(payload >> 16) + uint32_t(payload & 0xffff) + kProtoIcmpv6;
  put16(icmp + 2, internetChecksum({icmp, payload}, acc));
  return kIpv6Header + payload;
}

}  // namespace

Result<std::span<const uint8_t>> checkPacket(std::span<const uint8_t> d) {
  if (d.empty()) return bad("empty packet");
  switch (d[0] >> 4) {
    case 4: {
      if (d.size() < kIpv4Header) return bad("IPv4 packet too short (" + std::to_string(d.size()) + " bytes)");
      size_t ihl = size_t(d[0] & 0x0f) * 4;
      size_t total = get16(&d[2]);
      if (ihl < kIpv4Header || total < ihl || total > d.size())
        return bad("IPv4 packet with bad lengths (header " + std::to_string(ihl) + ", total " + std::to_string(total) +
                   ", have " + std::to_string(d.size()) + ")");
      return d.first(total);
    }
    case 6: {
      if (d.size() < kIpv6Header) return bad("IPv6 packet too short (" + std::to_string(d.size()) + " bytes)");
      size_t total = kIpv6Header + get16(&d[4]);
      if (total > d.size())
        return bad("IPv6 packet with bad length (total " + std::to_string(total) + ", have " +
                   std::to_string(d.size()) + ")");
      return d.first(total);
    }
    default:
      return bad("invalid IP version " + std::to_string(d[0] >> 4));
  }
}

uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial) {
  // Four bytes at a time in the machine's order into 64 bits, which cannot
  // overflow for any packet; the one's-complement sum is the same in either
  // byte order once folded and swapped back (RFC 1071, section 2).
  uint64_t acc = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += uint64_t(w[0]) + w[1] + w[2] + w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) acc += *p;  // the odd last byte is the high byte of its word: the low one in memory
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  uint32_t total = uint32_t(folded) + initial;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint16_t>(total);
}

uint16_t internetChecksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(~onesSum(data, initial));
}

size_t composePacketTooBig(std::span<const uint8_t> packet, size_t mtu, std::span<uint8_t> out) {
  if (out.size() < kMaxIcmpAnswer || packet.empty() || isIcmpError(packet)) return 0;
  return (packet[0] >> 4) == 4 ? composeV4(packet, mtu, out) : composeV6(packet, mtu, out);
}

}  // namespace ostrel::engine::connectip
