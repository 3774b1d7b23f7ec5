// CONNECT-IP over HTTP/3 (RFC 9484, RFC 9297): IP packets in HTTP datagrams
// of the request stream, capsules in its DATA frames.
//
// Packet path. Out: writePacket() checks the packet, puts the context id (0)
// into the byte of headroom in front of it and hands [quarter stream id]
// [context id][packet] to the QUIC connection's send queue: the one copy
// into a preallocated slot is the hand-over to the I/O thread. A packet too
// large for a datagram is not sent; the answer is an ICMP packet-too-big for
// the device. In: the I/O thread queues the request stream's datagrams;
// readPacket() returns views into the queue's slots, skipping datagrams of
// other context ids and packets the check refuses. A datagram without a
// readable context id is a read error that the connection survives.
// DATAGRAM capsules on the stream are delivered like datagrams.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "engine/connectip/address_assignment.h"
#include "engine/connectip/capsule.h"
#include "engine/connectip/ip_connection.h"
#include "engine/connectip/packet.h"
#include "engine/http3/http3_client.h"

namespace ostrel::engine {

class Http3IpConnection final : public connectip::IpConnection {
 public:
  // Takes the transport's request stream: its capsules and datagrams. Made
  // before the request goes out, so that no capsule is missed.
  explicit Http3IpConnection(std::shared_ptr<Http3ClientTransport> transport);
  ~Http3IpConnection() override;

  Result<std::span<const uint8_t>> readPacket() override;
  Result<std::span<const uint8_t>> writePacket(std::span<uint8_t> buffer, size_t headroom, size_t length) override;
  void close() override;
  bool readErrorEndsConnection(const Error& e) const override { return connectip::isClosedError(e); }

  const connectip::AddressAssignment& assignment() const { return capsules_->assignment; }
  // Incoming packets refused by the packet check.
  uint64_t droppedPackets() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Capsules {
    explicit Capsules(DatagramRing& received);
    connectip::AddressAssignment assignment;
    connectip::CapsuleReader reader;
  };

  std::shared_ptr<Http3ClientTransport> transport_;
  std::shared_ptr<Capsules> capsules_;
  std::atomic<uint64_t> dropped_{0};
  uint8_t icmp_[connectip::kMaxIcmpAnswer];  // the writer's last ICMP answer
};

}  // namespace ostrel::engine
