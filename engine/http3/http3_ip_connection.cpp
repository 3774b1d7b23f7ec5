/*
 * Turns an HTTP/3 client transport's request stream into a packet connection for CONNECT-IP. The
 * constructor installs a data handler that feeds the stream's DATA bytes to a capsule reader.
 * DATAGRAM capsules go into the same received ring the transport fills with datagrams; other
 * capsules go to the address assignment. readPacket pops from that ring, splits off the context id
 * and checks the packet. writePacket writes the context id into the headroom and sends the
 * datagram, or answers with an ICMP packet-too-big built in icmp_. The handler holds its own
 * shared_ptr to Capsules, so the capsules stay alive as long as the transport keeps the handler.
 */
#include "engine/http3/http3_ip_connection.h"

#include "engine/config/engine_log.h"
#include "engine/connectip/context_id.h"

namespace ostrel::engine {
namespace {

// An error already counted as closed is kept as is; any other keeps its message but gets
// kConnClosed, so readErrorEndsConnection treats it as the end of the connection.
Error closedError(const Error& why) {
  return connectip::isClosedError(why) ? why : Error(why.message(), connectip::kConnClosed);
}

}  // namespace

Http3IpConnection::Capsules::Capsules(DatagramRing& received)
    : reader([this, &received](uint64_t type, std::span<const uint8_t> value) -> Result<void> {
        // A DATAGRAM capsule means what a datagram means (RFC 9297 section
        // 3.5): its payload joins the datagrams, behind a full queue dropped
        // as they are.
        if (type == connectip::kDatagramCapsule) {
          (void)received.tryPush({}, value);
          return {};
        }
        // Any other capsule type goes to the address assignment; its error stops the reader and
        // comes back from the data handler prefixed with "invalid capsule: ".
        return assignment.handleCapsule(type, value);
      }) {}

Http3IpConnection::Http3IpConnection(std::shared_ptr<Http3ClientTransport> transport)
    : transport_(std::move(transport)), capsules_(std::make_shared<Capsules>(transport_->received())) {
  // The transport keeps the handler, and with it the capsules, no longer
  // than its own queue.
  transport_->setDataHandler([capsules = capsules_](std::span<const uint8_t> piece) -> Result<void> {
    if (auto r = capsules->reader.feed(piece); !r) return r.error().wrap("invalid capsule: ");
    return {};
  });
}

Http3IpConnection::~Http3IpConnection() { close(); }

// Loops until a usable packet. A ring error becomes a closed error. A datagram whose context id
// cannot be split is returned as a kBadPacket error, which does not end the connection. Other
// context ids are skipped silently. Packets refused by checkPacket are counted in dropped_ and
// logged, then the next datagram is read.
Result<std::span<const uint8_t>> Http3IpConnection::readPacket() {
  for (;;) {
    auto datagram = transport_->received().next();
    if (!datagram) return closedError(datagram.error());
    auto split = connectip::splitContextId(*datagram);
    if (!split) return Error("connect-ip: malformed datagram: " + split.error().message(), connectip::kBadPacket);
    if (split->contextId != connectip::kIpPacketContextId) continue;
    auto packet = connectip::checkPacket(split->payload);
    if (packet) return *packet;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    logf("Dropping packet from the server: {}", packet.error().message());
  }
}

Result<std::span<const uint8_t>> Http3IpConnection::writePacket(std::span<uint8_t> buffer, size_t headroom,
                                                                 size_t length) {
  // The headroom must hold the context id byte and the packet must lie inside buffer: with a
  // 1500-byte buffer and headroom 1, length 1499 passes and 1500 fails.
  if (headroom < connectip::kIpPacketContextIdSize || headroom > buffer.size() || length > buffer.size() - headroom)
    return Error("packet outside its buffer", connectip::kBadPacket);
  auto packet = connectip::checkPacket(buffer.subspan(headroom, length));
  if (!packet) return packet.error();
  size_t datagram = connectip::kIpPacketContextIdSize + packet->size();
  size_t max = transport_->maxDatagramPayload();
  if (datagram > max) {
    // If the request stream has already failed, an oversize packet reports the closure instead of
    // getting an ICMP answer.
    if (auto why = transport_->requestStreamError()) return closedError(*why);
    // The guard keeps the subtraction from wrapping when max is 0. For example, max 1200 gives an
    // advertised MTU of 1199 for a 1300-byte packet, whose datagram of 1301 does not fit.
    size_t mtu = max > connectip::kIpPacketContextIdSize ? max - connectip::kIpPacketContextIdSize : 0;
    size_t n = connectip::composePacketTooBig(*packet, mtu, icmp_);
    return std::span<const uint8_t>(icmp_, n);
  }
  // The context id goes in the byte just before the packet, so context id and packet are sent from
  // the caller's buffer as one contiguous span.
  uint8_t* start = buffer.data() + headroom - connectip::kIpPacketContextIdSize;
  *start = static_cast<uint8_t>(connectip::kIpPacketContextId);
  if (auto r = transport_->sendDatagram({start, datagram}); !r) {
    // A packet the send ring refuses as too large is dropped silently, with nothing to return to
    // the device; other send failures close the connection.
    if (r.error().code() == DatagramRing::kTooLarge) return std::span<const uint8_t>();
    return closedError(r.error());
  }
  return std::span<const uint8_t>();
}

// The destructor calls this too, so closing the request stream is the only teardown.
void Http3IpConnection::close() { transport_->closeRequestStream(); }

}  // namespace ostrel::engine
