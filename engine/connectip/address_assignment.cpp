/*
 * Sends each non-DATAGRAM capsule to its parser and keeps the latest address and route sets under
 * mu_. The getters return copies, so callers never hold the lock.
 */
#include "engine/connectip/address_assignment.h"

namespace ostrel::engine::connectip {

Result<void> AddressAssignment::handleCapsule(uint64_t type, std::span<const uint8_t> value) {
  if (type == kAddressAssignCapsule) {
    auto parsed = parseAddressAssign(value);
    // A malformed capsule leaves the previous set in place, because the set is replaced only after
    // a successful parse.
    if (!parsed) return parsed.error();
    std::lock_guard lock(mu_);
    addresses_ = std::move(*parsed);
  } else if (type == kAddressRequestCapsule) {
    // Nothing is assigned to the server, but a request must be well formed
    // and ask for something (RFC 9484 section 4.7.2).
    auto parsed = parseAddressRequest(value);
    if (!parsed) return parsed.error();
    // A capsule with an empty value parses as an empty list, so it ends the stream.
    if (parsed->empty()) return Error("ADDRESS_REQUEST: no address requested");
  } else if (type == kRouteAdvertisementCapsule) {
    auto parsed = parseRouteAdvertisement(value);
    if (!parsed) return parsed.error();
    std::lock_guard lock(mu_);
    routes_ = std::move(*parsed);
  }
  return {};
}

std::vector<AssignedAddress> AddressAssignment::addresses() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller's vector is not changed by later capsules.
  return addresses_;
}

std::vector<IpRoute> AddressAssignment::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

}  // namespace ostrel::engine::connectip
