// The bytes the edge's nghttp3 side writes and reads by hand, written apart
// from the engine's codecs so that a misreading shared by both cannot pass
// unnoticed: QUIC variable-length integers (RFC 9000 section 16), capsules
// (RFC 9297 section 3.2) with the CONNECT-IP types (RFC 9484 section 4.7),
// the SETTINGS entries nghttp3 0.8 cannot announce (H3_DATAGRAM, RFC 9297
// section 2.1.1), and the first bytes of IP packets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/connectip/capsule.h"

namespace ostrel::edge::wire {

using Setting = std::pair<uint64_t, uint64_t>;

inline constexpr uint64_t kSettingH3Datagram = 0x33;
inline constexpr uint64_t kCapsuleDatagram = 0x00;
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;

struct Varint {
  uint64_t value;
  size_t size;
};
// Nothing when in holds less than the whole integer.
std::optional<Varint> readVarint(std::span<const uint8_t> in);
// The shortest form (v below 2^62).
void putVarint(std::string& out, uint64_t v);
std::string varint(uint64_t v);

std::string capsule(uint64_t type, std::string_view value);
std::string addressAssign(const std::vector<engine::connectip::AssignedAddress>& addresses);
std::string routeAdvertisement(const std::vector<engine::connectip::IpRoute>& routes);
// A DATAGRAM capsule carrying an IP packet (context id 0).
std::string datagramCapsule(std::span<const uint8_t> packet);

// The start of a control stream (type 0, then SETTINGS) with extra entries
// appended to its SETTINGS frame; nothing while the frame is incomplete.
std::optional<std::string> withSettings(std::string_view controlStart, const std::vector<Setting>& extra);

// Reads the peer's SETTINGS from the first bytes of a unidirectional stream:
// nothing while incomplete, an empty list for a stream of another type or
// a control stream that starts with another frame.
std::optional<std::vector<Setting>> peerSettings(std::string_view streamStart);

// The IP packet at the front of data (cut to the length its header gives),
// or nothing when data holds no whole IPv4 or IPv6 packet.
std::optional<std::span<const uint8_t>> ipPacket(std::span<const uint8_t> data);

}  // namespace ostrel::edge::wire
