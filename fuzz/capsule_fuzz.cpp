// The capsule stream reader and everything it hands packets to: control
// capsule parsers, context ids, the packet check and the ICMP answer. The
// first input byte picks the piece size the stream is fed in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/connectip/address_assignment.h"
#include "engine/connectip/capsule.h"
#include "engine/connectip/context_id.h"
#include "engine/connectip/packet.h"

using namespace ostrel::engine::connectip;

namespace {

void onPacket(std::span<const uint8_t> data) {
  auto packet = checkPacket(data);
  if (!packet) return;
  if (packet->size() > data.size()) __builtin_trap();
  uint8_t out[kMaxIcmpAnswer];
  size_t n = composePacketTooBig(*packet, 1280, out);
  if (n > kMaxIcmpAnswer) __builtin_trap();
  if (n && !checkPacket(std::span<const uint8_t>(out, n))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> stream(data + 1, size - 1);

  onPacket(stream);
  AddressAssignment assignment;
  CapsuleReader reader([&](uint64_t type, std::span<const uint8_t> value) -> ostrel::Result<void> {
    if (type == kDatagramCapsule) {
      auto split = splitContextId(value);
      if (!split) return split.error();
      if (split->contextId == kIpPacketContextId) onPacket(split->payload);
      return {};
    }
    if (type == kAddressRequestCapsule) {
      auto parsed = parseAddressRequest(value);
      if (!parsed) return parsed.error();
      std::vector<uint8_t> again;
      appendAddressCapsule(again, type, *parsed);
      return {};
    }
    return assignment.handleCapsule(type, value);
  });
  for (size_t off = 0; off < stream.size(); off += piece)
    if (!reader.feed(stream.subspan(off, std::min(piece, stream.size() - off)))) break;
  return 0;
}
