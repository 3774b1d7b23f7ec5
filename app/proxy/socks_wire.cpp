/*
 * Encodes and decodes the SOCKS5 wire format. RequestReader parses a client's CONNECT request one
 * piece at a time: need() gives the size of the next piece, and feed() consumes exactly that many
 * bytes and moves to the next state. When need() returns 0, verdict() chooses the reply code.
 * reply(), connectRequest() and boundAddressLength() serve the other side, building requests and
 * sizing the bound address in a reply.
 */
#include "app/proxy/socks_wire.h"

#include <fmt/format.h>

#include "common/text.h"

namespace ostrel::app::socks {

namespace {

// Big-endian: {0x1F, 0x90} gives 8080.
uint16_t portAt(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Full form with no zero compression: 8 groups of 4 hex digits and 7 colons make the 39 characters
// reserved.
std::string ipv6Text(std::span<const uint8_t> a) {
  std::string out;
  out.reserve(39);
  for (size_t g = 0; g < 8; ++g) {
    if (g) out += ':';
    out += fmt::format("{:02x}{:02x}", a[2 * g], a[2 * g + 1]);
  }
  return out;
}

}  // namespace

// Done and Closed return 0, which ends the caller's reading loop.
size_t RequestReader::need() const {
  switch (state_) {
    case State::Header: return 4;
    case State::NameLength: return 1;
    case State::Address: return addressBytes_;
    default: return 0;
  }
}

void RequestReader::feed(std::span<const uint8_t> b) {
  switch (state_) {
    case State::Header:
      if (b[0] != kVersion) {
        state_ = State::Closed;
        return;
      }
      // b[2] is the reserved byte and is not checked.
      cmd_ = b[1];
      atyp_ = b[3];
      if (atyp_ == kAtypIPv4) {
        addressBytes_ = 4 + 2, state_ = State::Address;
      } else if (atyp_ == kAtypIPv6) {
        addressBytes_ = 16 + 2, state_ = State::Address;
      } else if (atyp_ == kAtypName) {
        state_ = State::NameLength;
      } else {
        // Done without a destination, so verdict() answers kGeneralFailure.
        unknownType_ = true, state_ = State::Done;
      }
      return;
    case State::NameLength:
      // The name's bytes plus the two port bytes; a length of 0 yields an empty name and no
      // destination.
      addressBytes_ = size_t{b[0]} + 2;
      state_ = State::Address;
      return;
    case State::Address: {
      auto addr = b.first(b.size() - 2);
      uint16_t port = portAt(b.last(2));
      state_ = State::Done;
      if (atyp_ == kAtypIPv4) {
        dest_ = Dest{fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]), port, false};
      } else if (atyp_ == kAtypIPv6) {
        dest_ = Dest{ipv6Text(addr), port, true};
      } else {
        // A NUL would end the name early wherever it is looked up.
        std::string name(addr.begin(), addr.end());
        // An empty, non-UTF-8 or NUL-bearing name leaves dest_ unset.
        if (!name.empty() && isValidUtf8(name) && name.find('\0') == std::string::npos)
          dest_ = Dest{std::move(name), port, false};
      }
      return;
    }
    default:
      return;
  }
}

// The order matters: a missing destination outranks the command, and the command outranks an IPv6
// address.
uint8_t RequestReader::verdict() const {
  if (unknownType_ || !dest_) return kGeneralFailure;
  if (cmd_ != kCmdConnect) return kCommandNotSupported;
  if (dest_->isV6) return kAddressTypeNotSupported;
  return kSucceeded;
}

// Always an all-zero IPv4 bound address and port.
std::array<uint8_t, 10> reply(uint8_t rep) { return {kVersion, rep, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0}; }

// Dots only separate numbers, and digits accumulate until the next dot: "256" fails at its third
// digit, and a fifth number fails at once.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    unsigned value = 0;
    while (i < text.size() && text[i] != '.') {
      char c = text[i++];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    }
    if (count == 4) return std::nullopt;
    out[count++] = static_cast<uint8_t>(value);
  }
  if (count != 4) return std::nullopt;
  return out;
}

// Only a dotted IPv4 literal is sent as an address; anything else, IPv6 text included, goes as a
// name. Port 1080 is appended as 0x04, 0x38.
std::optional<std::vector<uint8_t>> connectRequest(std::string_view host, uint16_t port) {
  std::vector<uint8_t> req = {kVersion, kCmdConnect, 0};
  if (auto v4 = parseIPv4(host)) {
    req.push_back(kAtypIPv4);
    req.insert(req.end(), v4->begin(), v4->end());
  } else {
    // The length must fit its single byte.
    if (host.size() >= 256 || host.find('\0') != std::string_view::npos) return std::nullopt;
    req.push_back(kAtypName);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xFF));
  return req;
}

// The bytes that follow ATYP (and, for a name, its length byte) in a reply: address plus two port
// bytes. An unknown type yields nullopt.
std::optional<size_t> boundAddressLength(uint8_t atyp, uint8_t nameLength) {
  switch (atyp) {
    case kAtypIPv4: return 4 + 2;
    case kAtypIPv6: return 16 + 2;
    case kAtypName: return size_t{nameLength} + 2;
    default: return std::nullopt;
  }
}

}  // namespace ostrel::app::socks
