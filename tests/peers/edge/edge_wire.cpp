/*
 * Encodes and decodes by hand the QUIC varints that every other piece here is built from, capsules
 * with their CONNECT-IP values, the SETTINGS frame at the start of a control stream, and IP packet
 * bounds. Builders append into a std::string and wrap the value with capsule(). Readers take byte
 * spans and return nothing when the input stops short, so a caller can try again once more bytes
 * arrive.
 */
#include "tests/peers/edge/edge_wire.h"

namespace ostrel::edge::wire {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void putAddress(std::string& out, const IpAddress& a) { out.append(reinterpret_cast<const char*>(a.bytes()), a.size()); }

}  // namespace

std::optional<Varint> readVarint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // The top two bits of the first byte give the size, 1, 2, 4 or 8 bytes; e.g. 0x7b 0xbd is two
  // bytes with value 0x3b << 8 | 0xbd = 15293.
  size_t size = size_t(1) << (in[0] >> 6);
  if (in.size() < size) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < size; ++i) v = v << 8 | in[i];
  return Varint{v, size};
}

void putVarint(std::string& out, uint64_t v) {
  // Picks the shortest size, then ORs the two-bit size prefix into the first, most significant
  // byte; e.g. 300 = 0x012c becomes 0x41 0x2c.
  int bytes = v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t(1) << 30) ? 4 : 8;
  uint8_t prefix = bytes == 1 ? 0x00 : bytes == 2 ? 0x40 : bytes == 4 ? 0x80 : 0xc0;
  for (int i = bytes - 1; i >= 0; --i) {
    uint8_t b = uint8_t(v >> (8 * i));
    out.push_back(char(i == bytes - 1 ? b | prefix : b));
  }
}

std::string varint(uint64_t v) {
  std::string s;
  putVarint(s, v);
  return s;
}

// Type and length are varints ahead of the raw value; e.g. type 1 with "abc" gives 01 03 61 62 63.
std::string capsule(uint64_t type, std::string_view value) {
  std::string out = varint(type) + varint(value.size());
  out.append(value);
  return out;
}

std::string addressAssign(const std::vector<engine::connectip::AssignedAddress>& addresses) {
  std::string value;
  for (const auto& a : addresses) {
    putVarint(value, a.requestId);
    value.push_back(a.prefix.address().isV4() ? 4 : 6);
    putAddress(value, a.prefix.address());
    value.push_back(char(a.prefix.bits()));
  }
  return capsule(kCapsuleAddressAssign, value);
}

std::string routeAdvertisement(const std::vector<engine::connectip::IpRoute>& routes) {
  std::string value;
  for (const auto& r : routes) {
    // Only the start's version byte is written, so a reader sizes both ends by it.
    value.push_back(r.start.isV4() ? 4 : 6);
    putAddress(value, r.start);
    putAddress(value, r.end);
    value.push_back(char(r.protocol));
  }
  return capsule(kCapsuleRouteAdvertisement, value);
}

std::string datagramCapsule(std::span<const uint8_t> packet) {
  // The leading zero byte is context id 0 as a one-byte varint.
  std::string value(1, '\0');
  value.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  return capsule(kCapsuleDatagram, value);
}

namespace {

// Stream type, frame type and frame length at the front of a stream.
struct StreamHead {
  uint64_t streamType, frameType, length;
  size_t headerSize;  // bytes up to the frame's payload
};

std::optional<StreamHead> streamHead(std::string_view start) {
  auto in = bytesOf(start);
  auto type = readVarint(in);
  if (!type) return std::nullopt;
  // A stream whose type is not 0 stops after its type, with frame type and length left at zero.
  if (type->value != 0) return StreamHead{type->value, 0, 0, type->size};
  auto frame = readVarint(in.subspan(type->size));
  if (!frame) return std::nullopt;
  auto length = readVarint(in.subspan(type->size + frame->size));
  if (!length) return std::nullopt;
  return StreamHead{0, frame->value, length->value, type->size + frame->size + length->size};
}

}  // namespace

std::optional<std::string> withSettings(std::string_view controlStart, const std::vector<Setting>& extra) {
  auto head = streamHead(controlStart);
  if (!head || controlStart.size() < head->headerSize + head->length) return std::nullopt;
  std::string payload(controlStart.substr(head->headerSize, head->length));
  for (auto [id, value] : extra) {
    putVarint(payload, id);
    putVarint(payload, value);
  }
  // The frame header is written again with the new length, which can grow: a 62-byte payload plus
  // the two bytes of 0x33 = 1 makes 64, whose length varint needs two bytes. Bytes after the old
  // frame are kept.
  std::string out = varint(0) + varint(0x04) + varint(payload.size()) + payload;
  out.append(controlStart.substr(head->headerSize + head->length));
  return out;
}

std::optional<std::vector<Setting>> peerSettings(std::string_view streamStart) {
  auto head = streamHead(streamStart);
  if (!head) return std::nullopt;
  if (head->streamType != 0 || head->frameType != 0x04) return std::vector<Setting>{};
  if (streamStart.size() < head->headerSize + head->length) return std::nullopt;
  auto payload = bytesOf(streamStart.substr(head->headerSize, head->length));
  std::vector<Setting> out;
  // A pair cut short ends the list without failing; repeated ids are all kept, in order.
  while (!payload.empty()) {
    auto id = readVarint(payload);
    auto value = id ? readVarint(payload.subspan(id->size)) : std::nullopt;
    if (!value) break;
    out.emplace_back(id->value, value->value);
    payload = payload.subspan(id->size + value->size);
  }
  return out;
}

std::optional<std::span<const uint8_t>> ipPacket(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  size_t length = 0;
  // IPv4 takes its total length from bytes 2 and 3, which must cover the header length, IHL times
  // 4; e.g. 0x45 with total 84 keeps the first 84 bytes.
  if ((data[0] >> 4) == 4 && data.size() >= 20) {
    length = size_t(data[2]) << 8 | data[3];
    if (length < size_t(data[0] & 0x0f) * 4) return std::nullopt;
  } else if ((data[0] >> 4) == 6 && data.size() >= 40) {
    // The IPv6 length counts only the payload, so the fixed 40-byte header is added.
    length = 40 + (size_t(data[4]) << 8 | data[5]);
  } else {
    return std::nullopt;
  }
  // Bytes past the stated length are cut off; a stated length beyond data means the packet is
  // incomplete.
  if (length < 20 || length > data.size()) return std::nullopt;
  return data.first(length);
}

}  // namespace ostrel::edge::wire
