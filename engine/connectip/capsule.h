// Capsules (RFC 9297) and the CONNECT-IP capsule types (RFC 9484): the codec
// and an incremental reader for capsules arriving in arbitrary pieces on a
// stream. Capsules of unknown types are skipped without being buffered.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/ip.h"
#include "common/result.h"

namespace ostrel::engine::connectip {

enum CapsuleType : uint64_t {
  kDatagramCapsule = 0x00,
  kAddressAssignCapsule = 0x01,
  kAddressRequestCapsule = 0x02,
  kRouteAdvertisementCapsule = 0x03,
};

// The largest capsule value we accept: an IP packet of 65,535 bytes with its
// context id, or a long list of addresses or routes.
inline constexpr uint64_t kMaxCapsuleValue = 65535 + 8;

// One address of ADDRESS_ASSIGN or ADDRESS_REQUEST.
struct AssignedAddress {
  uint64_t requestId = 0;
  IpPrefix prefix;
  auto operator<=>(const AssignedAddress&) const = default;
};

// One range of ROUTE_ADVERTISEMENT; protocol 0 means every protocol.
struct IpRoute {
  IpAddress start, end;
  uint8_t protocol = 0;
  auto operator<=>(const IpRoute&) const = default;
};

Result<std::vector<AssignedAddress>> parseAddressAssign(std::span<const uint8_t> value);
// Request ids of ADDRESS_REQUEST must be non-zero.
Result<std::vector<AssignedAddress>> parseAddressRequest(std::span<const uint8_t> value);
// Ranges must be ordered and must not overlap, as RFC 9484 requires.
Result<std::vector<IpRoute>> parseRouteAdvertisement(std::span<const uint8_t> value);

void appendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);
void appendAddressCapsule(std::vector<uint8_t>& out, uint64_t type, const std::vector<AssignedAddress>& addresses);
void appendRouteAdvertisement(std::vector<uint8_t>& out, const std::vector<IpRoute>& routes);

// DATAGRAM capsule header for an IP packet of packetSize bytes: type, length
// and context id 0. Returns the bytes written to out (at most
// kMaxDatagramCapsuleHeader).
inline constexpr size_t kMaxDatagramCapsuleHeader = 1 + 8 + 1;
size_t writeDatagramCapsuleHeader(uint8_t* out, size_t packetSize);

// Feeds stream bytes in any pieces; calls the handler once per whole capsule
// with a view valid during the call. A handler error, a capsule larger than
// kMaxCapsuleValue of a known type, or an unusable header ends the reader:
// every later feed fails with the same error (the stream cannot be resynced).
class CapsuleReader {
 public:
  using Handler = std::function<Result<void>(uint64_t type, std::span<const uint8_t> value)>;
  explicit CapsuleReader(Handler handler);

  Result<void> feed(std::span<const uint8_t> data);
  // True when no capsule is cut off at the end of what was fed.
  bool atBoundary() const { return pending_.empty() && skip_ == 0; }

 private:
  // Handles whole capsules at the front of data; returns the bytes used.
  Result<size_t> consume(std::span<const uint8_t> data);

  Handler handler_;
  std::vector<uint8_t> pending_;  // a capsule cut off by the end of a piece
  uint64_t skip_ = 0;             // bytes still to drop of an unknown capsule
  std::optional<Error> failed_;
};

}  // namespace ostrel::engine::connectip
