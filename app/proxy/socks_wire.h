// The SOCKS5 bytes both proxies speak (RFC 1928, CONNECT only, no
// authentication): the gateway's request reader and replies, and the relay's
// client side of the handshake. Pure functions over bytes; the sockets live
// in the gateway and the relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::socks {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

// Reply codes the gateway sends.
enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

struct Dest {
  std::string host;
  uint16_t port = 0;
  bool isV6 = false;
};

// Reads one request (VER CMD RSV ATYP DST.ADDR DST.PORT) in exact pieces, so
// that nothing behind it is consumed: the caller reads need() bytes, hands
// them to feed(), and repeats until need() is 0.
class RequestReader {
 public:
  // The most need() asks for at once: a name of 255 bytes and its port.
  static constexpr size_t kLongestPiece = 255 + 2;

  enum class State { Header, NameLength, Address, Done, Closed };

  size_t need() const;
  void feed(std::span<const uint8_t> bytes);  // exactly need() bytes
  State state() const { return state_; }

  // Once Done: the reply to send, or kSucceeded when the request may be
  // dialled (the loop check is the caller's).
  uint8_t verdict() const;
  const std::optional<Dest>& dest() const { return dest_; }
  uint8_t command() const { return cmd_; }

 private:
  State state_ = State::Header;
  uint8_t cmd_ = 0;
  uint8_t atyp_ = 0;
  size_t addressBytes_ = 0;
  bool unknownType_ = false;
  std::optional<Dest> dest_;
};

// The 10-byte reply: VER REP RSV ATYP=1 and a zero address and port.
std::array<uint8_t, 10> reply(uint8_t rep);

// Client side, as the relay speaks it to the engine.
inline constexpr std::array<uint8_t, 3> kGreeting = {kVersion, 1, 0};

// Four dotted decimal numbers 0..255; empty pieces between dots are skipped.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);

// CONNECT for host:port; nullopt when the name does not fit one length byte
// or holds a NUL.
std::optional<std::vector<uint8_t>> connectRequest(std::string_view host, uint16_t port);

// Bytes of BND.ADDR and BND.PORT after a reply header's ATYP (for a name:
// after its length byte, given as nameLength); nullopt for an unknown type.
std::optional<size_t> boundAddressLength(uint8_t atyp, uint8_t nameLength = 0);

}  // namespace ostrel::app::socks
