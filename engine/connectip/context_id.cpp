/*
 * Splits a datagram payload at its leading context id.
 */
#include "engine/connectip/context_id.h"

#include "engine/connectip/ip_connection.h"
#include "engine/connectip/varint.h"

namespace ostrel::engine::connectip {

Result<ContextPayload> splitContextId(std::span<const uint8_t> datagram) {
  auto id = readVarint(datagram);
  if (!id) return Error("datagram without a context id", kBadPacket);
  // Only the id's own bytes are checked; a lone 0x00 gives id 0 with an empty payload.
  return ContextPayload{id->value, datagram.subspan(id->size)};
}

}  // namespace ostrel::engine::connectip
