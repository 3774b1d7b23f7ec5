// What the server told this session about addresses and routes
// (ADDRESS_ASSIGN, ROUTE_ADVERTISEMENT). Each capsule replaces the previous
// set whole (RFC 9484 section 4.7). The engine takes the device's address
// from config.json, so the sets are kept for inspection, not enforced.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/connectip/capsule.h"

namespace ostrel::engine::connectip {

class AddressAssignment {
 public:
  // Handles one capsule of the stream other than DATAGRAM: ADDRESS_ASSIGN and
  // ROUTE_ADVERTISEMENT replace their sets, ADDRESS_REQUEST is checked and
  // otherwise ignored (the client assigns nothing), unknown types are
  // ignored. A malformed capsule or an ADDRESS_REQUEST asking for nothing
  // fails: the stream must end.
  Result<void> handleCapsule(uint64_t type, std::span<const uint8_t> value);

  std::vector<AssignedAddress> addresses() const;
  std::vector<IpRoute> routes() const;

 private:
  mutable std::mutex mu_;
  std::vector<AssignedAddress> addresses_;
  std::vector<IpRoute> routes_;
};

}  // namespace ostrel::engine::connectip
