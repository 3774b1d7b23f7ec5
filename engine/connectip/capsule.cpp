/*
 * Parses and builds CONNECT-IP capsules: address assign and request lists, route advertisements,
 * and DATAGRAM capsule headers. Values are read through a bounds-checked Cursor. Each parser
 * rejects truncation, unknown IP versions and malformed entries instead of returning a partial
 * list. CapsuleReader splits a byte stream into capsules and gives each known one to the handler.
 * It keeps an unfinished tail across feed calls and skips unknown types without buffering them.
 * Once it fails, every later feed returns the same error.
 */
#include "engine/connectip/capsule.h"

#include <algorithm>
#include <cstring>

#include "engine/connectip/varint.h"

namespace ostrel::engine::connectip {

namespace {

// Counts every type up to kRouteAdvertisementCapsule as known, so this depends on the numeric
// values of the type constants.
bool knownType(uint64_t type) { return type <= kRouteAdvertisementCapsule; }

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool empty() const { return d_.empty(); }
  // On failure the cursor does not advance.
  std::optional<uint64_t> varint() {
    auto v = readVarint(d_);
    if (!v) return std::nullopt;
    d_ = d_.subspan(v->size);
    return v->value;
  }
  std::optional<uint8_t> byte() {
    if (d_.empty()) return std::nullopt;
    uint8_t b = d_[0];
    d_ = d_.subspan(1);
    return b;
  }
  // Any version other than 4 reads 16 bytes, so callers check the version first.
  std::optional<IpAddress> address(uint8_t version) {
    size_t n = version == 4 ? 4 : 16;
    if (d_.size() < n) return std::nullopt;
    IpAddress a;
    if (version == 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), d_.data(), 4);
      a = IpAddress::v4(b);
    } else {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), d_.data(), 16);
      a = IpAddress::v6(b);
    }
    d_ = d_.subspan(n);
    return a;
  }

 private:
  std::span<const uint8_t> d_;
};

Result<std::vector<AssignedAddress>> parseAddresses(std::span<const uint8_t> value, const char* what,
                                                    bool requireId) {
  std::vector<AssignedAddress> out;
  Cursor c(value);
  while (!c.empty()) {
    auto id = c.varint();
    auto version = c.byte();
    // Each entry is a varint request id, a version byte, 4 or 16 address bytes, and a
    // prefix-length byte.
    if (!id || !version) return Error(std::string(what) + ": truncated");
    if (*version != 4 && *version != 6) return Error(std::string(what) + ": invalid IP version " + std::to_string(*version));
    auto addr = c.address(*version);
    auto bits = c.byte();
    if (!addr || !bits) return Error(std::string(what) + ": truncated");
    // bitLength() is 32 for IPv4 and 128 for IPv6, so an IPv4 prefix of 33 is rejected.
    if (*bits > addr->bitLength()) return Error(std::string(what) + ": invalid prefix length " + std::to_string(*bits));
    // ADDRESS_REQUEST ids must be non-zero, while ADDRESS_ASSIGN accepts 0.
    if (requireId && *id == 0) return Error(std::string(what) + ": request id 0");
    IpPrefix prefix(*addr, *bits);
    if (prefix.masked() != prefix) return Error(std::string(what) + ": address has bits beyond its prefix length");
    out.push_back({*id, prefix});
  }
  return out;
}

void appendAddress(std::vector<uint8_t>& out, const IpAddress& a) { out.insert(out.end(), a.bytes(), a.bytes() + a.size()); }

}  // namespace

Result<std::vector<AssignedAddress>> parseAddressAssign(std::span<const uint8_t> value) {
  return parseAddresses(value, "ADDRESS_ASSIGN", false);
}

Result<std::vector<AssignedAddress>> parseAddressRequest(std::span<const uint8_t> value) {
  return parseAddresses(value, "ADDRESS_REQUEST", true);
}

Result<std::vector<IpRoute>> parseRouteAdvertisement(std::span<const uint8_t> value) {
  std::vector<IpRoute> out;
  Cursor c(value);
  while (!c.empty()) {
    auto version = c.byte();
    if (!version) return Error("ROUTE_ADVERTISEMENT: truncated");
    if (*version != 4 && *version != 6)
      return Error("ROUTE_ADVERTISEMENT: invalid IP version " + std::to_string(*version));
    auto start = c.address(*version);
    auto end = c.address(*version);
    auto proto = c.byte();
    if (!start || !end || !proto) return Error("ROUTE_ADVERTISEMENT: truncated");
    // A range with start equal to end, a single address, is accepted.
    if (*start > *end) return Error("ROUTE_ADVERTISEMENT: range start after its end");
    IpRoute r{*start, *end, *proto};
    if (!out.empty()) {
      const IpRoute& prev = out.back();
      bool ordered = prev.start.family() < r.start.family() ||
                     (prev.start.family() == r.start.family() &&
                      (prev.protocol < r.protocol || (prev.protocol == r.protocol && prev.end < r.start)));
      if (!ordered) return Error("ROUTE_ADVERTISEMENT: ranges out of order or overlapping");
    }
    out.push_back(r);
  }
  return out;
}

void appendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  appendVarint(out, type);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void appendAddressCapsule(std::vector<uint8_t>& out, uint64_t type, const std::vector<AssignedAddress>& addresses) {
  std::vector<uint8_t> value;
  for (const auto& a : addresses) {
    appendVarint(value, a.requestId);
    // The writer checks nothing; ids, versions and prefixes are written as given.
    value.push_back(a.prefix.address().isV4() ? 4 : 6);
    appendAddress(value, a.prefix.address());
    value.push_back(uint8_t(a.prefix.bits()));
  }
  appendCapsule(out, type, value);
}

void appendRouteAdvertisement(std::vector<uint8_t>& out, const std::vector<IpRoute>& routes) {
  std::vector<uint8_t> value;
  for (const auto& r : routes) {
    value.push_back(r.start.isV4() ? 4 : 6);
    appendAddress(value, r.start);
    appendAddress(value, r.end);
    value.push_back(r.protocol);
  }
  appendCapsule(out, kRouteAdvertisementCapsule, value);
}

// Writes the DATAGRAM type, the length and a zero context id, and returns the header size. The
// length counts the context-id byte as well as the packet, hence the +1. The caller writes the
// packetSize packet bytes after the header.
size_t writeDatagramCapsuleHeader(uint8_t* out, size_t packetSize) {
  size_t n = writeVarint(out, kDatagramCapsule);
  n += writeVarint(out + n, packetSize + 1);
  out[n++] = 0;  // context id 0
  return n;
}

CapsuleReader::CapsuleReader(Handler handler) : handler_(std::move(handler)) {}

// Returns how many bytes it used. It stops before any capsule whose header or value is incomplete,
// leaving those bytes for feed to keep.
Result<size_t> CapsuleReader::consume(std::span<const uint8_t> data) {
  size_t used = 0;
  while (used < data.size()) {
    auto rest = data.subspan(used);
    if (skip_ > 0) {
      // Skipping an unknown value can span several calls; skip_ holds the remaining count.
      size_t n = size_t(std::min<uint64_t>(skip_, rest.size()));
      skip_ -= n;
      used += n;
      continue;
    }
    auto type = readVarint(rest);
    if (!type) break;
    auto length = readVarint(rest.subspan(type->size));
    if (!length) break;
    size_t header = type->size + length->size;
    // Unknown types are skipped at any length and never buffered.
    if (!knownType(type->value)) {
      used += header;
      skip_ = length->value;
      continue;
    }
    // The size cap applies only to known types, since only their values must be fully present.
    if (length->value > kMaxCapsuleValue)
      return Error("capsule of type " + std::to_string(type->value) + " too large (" +
                   std::to_string(length->value) + " bytes)");
    // If the value has not fully arrived, stop before its header.
    if (rest.size() - header < length->value) break;
    // A handler error ends the stream, and nothing after this capsule is consumed.
    if (auto r = handler_(type->value, rest.subspan(header, size_t(length->value))); !r) return r.error();
    used += header + size_t(length->value);
  }
  return used;
}

Result<void> CapsuleReader::feed(std::span<const uint8_t> data) {
  // Failure is permanent: each later call returns the first error.
  if (failed_) return *failed_;
  auto fail = [&](Error e) -> Result<void> {
    failed_ = e;
    pending_.clear();
    return e;
  };
  // Complete a capsule cut off earlier, taking only what it still needs.
  while (!pending_.empty() && !data.empty()) {
    size_t before = pending_.size();
    // While the header is incomplete, bytes are taken one at a time. With a full header of length
    // 10 and 3 value bytes held, want = total + 10 − (total + 3) = 7.
    size_t want = 1;
    if (auto type = readVarint(pending_)) {
      if (auto length = readVarint(std::span(pending_).subspan(type->size))) {
        size_t total = type->size + length->size;
        if (!knownType(type->value) || length->value > kMaxCapsuleValue) {
          want = 0;  // consume() decides: skip or fail
        } else {
          want = total + size_t(length->value) - before;
        }
      }
    }
    if (want == 0) {
      // For an unknown or oversized header, consume either fails or sets skip_, so the rest of an
      // unknown value is skipped from data.
      auto used = consume(pending_);
      if (!used) return fail(used.error());
      pending_.clear();
      break;
    }
    // Taking only what this capsule needs leaves the following capsules to be parsed in place from
    // data, without copying.
    size_t take = std::min(want, data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    auto used = consume(pending_);
    if (!used) return fail(used.error());
    // If consume stopped short, pending_ keeps its bytes and the loop takes more.
    if (*used == pending_.size()) pending_.clear();
  }
  if (data.empty()) return {};
  auto used = consume(data);
  if (!used) return fail(used.error());
  auto tail = data.subspan(*used);
  // The unconsumed tail, which starts an incomplete capsule, is kept for the next call.
  pending_.assign(tail.begin(), tail.end());
  return {};
}

}  // namespace ostrel::engine::connectip
