// An established CONNECT-IP session (RFC 9484), whatever carries it: HTTP/3
// datagrams or capsules on an HTTP/2 stream. The packet pumps see only this.
//
// Packet path: one task reads packets (readPacket, readPackets) and writes
// them to the device; one task reads the device and hands packets over
// (writePacket); any task may close. Transports own their session on an I/O thread of their own;
// these calls only hand packets across, with no allocation per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace ostrel::engine::connectip {

// Error codes of IpConnection calls.
enum IpConnErrorCode {
  // The connection is over: closed by close(), by the peer or by a failure of
  // its stream or transport. Every later call fails with this code too.
  kConnClosed = 1001,
  // One packet or datagram was unusable (not IP, a wrong length); the
  // connection itself goes on.
  kBadPacket = 1002,
};

inline bool isClosedError(const Error& e) { return e.code() == kConnClosed; }

// Bytes that writePacket may use in front of a packet: the one-byte context id
// of an HTTP/3 datagram (QUIC variable-length integer 0).
inline constexpr size_t kPacketHeadroom = 1;

class IpConnection {
 public:
  virtual ~IpConnection() = default;

  // Blocks until the next IP packet from the peer has arrived and returns a
  // view of it, valid until the next readPacket() or close(). Packets the
  // connection does not allow are dropped (and logged) here, not returned.
  // One reader at a time. Fails with kConnClosed once the connection is over,
  // and with kBadPacket for a malformed datagram (transports whose framing
  // cannot recover from one end the connection instead).
  virtual Result<std::span<const uint8_t>> readPacket() = 0;

  // readPacket() for several at once: blocks until a packet has arrived and
  // returns views of up to packets.size() packets that have, in order, valid
  // until the next read or close(). An error comes only when no packet
  // precedes it (a malformed datagram behind good ones is the next call's).
  virtual Result<size_t> readPackets(std::span<std::span<const uint8_t>> packets) {
    auto p = readPacket();
    if (!p) return p.error();
    packets[0] = *p;
    return size_t(1);
  }

  // Sends the packet buffer[headroom, headroom + length). The transport may
  // overwrite buffer[0, headroom) with its prefix and send in place; headroom
  // is at least kPacketHeadroom. The buffer is not referenced after return.
  // When the packet cannot be carried (too large for a datagram) nothing is
  // sent and the result is an ICMP packet for the device to deliver back to
  // the sender, valid until the next writePacket(); otherwise the result is
  // empty. One writer at a time. Blocks while the transport's send queue is
  // full. Fails with kConnClosed once the connection is over, with
  // kBadPacket for a buffer that holds no IP packet. more: another
  // writePacket() follows at once, so the transport may hold the wake-up
  // of its I/O thread back until a call without it (whatever that call's
  // outcome); a batch then costs one wake-up, not one per packet.
  virtual Result<std::span<const uint8_t>> writePacket(std::span<uint8_t> buffer, size_t headroom, size_t length,
                                                        bool more = false) = 0;

  // Ends the connection and wakes blocked readers and writers, which then fail
  // with kConnClosed. Idempotent; safe from any thread, concurrently with
  // readPacket() and writePacket().
  virtual void close() = 0;

  // Whether a readPacket() error means the connection is gone, so the pumps
  // must reconnect. HTTP/2 framing cannot skip a bad capsule, so there every
  // read error ends it; over HTTP/3 only kConnClosed does.
  virtual bool readErrorEndsConnection(const Error& e) const = 0;
};

}  // namespace ostrel::engine::connectip
