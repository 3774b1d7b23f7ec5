// How a QUIC connection's end reads as text. The wording is that of the
// QUIC stack the rest of the engine was designed against, because callers
// look for parts of it: "PROTOCOL_VIOLATION" in a transport close,
// "tls: access denied" in a TLS alert (crypto error 0x100 + alert).
//   PROTOCOL_VIOLATION (remote): bad frame
//   CRYPTO_ERROR 0x131 (remote): tls: access denied
//   Application error 0x0 (local): connect-ip dial failed
//   timeout: no recent network activity
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel::engine {

// Error codes of the QUIC layer (Error::code()).
enum QuicErrorCode {
  kQuicTransportClosed = 0x5101,    // transport close (either side)
  kQuicApplicationClosed = 0x5102,  // application close (either side)
  kQuicTimeout = 0x5103,            // idle or handshake time-out
  kQuicCancelled = 0x5104,          // the caller gave up
  kQuicStatelessReset = 0x5105,
  kQuicVersionMismatch = 0x5106,
  kQuicPeerUnreachable = 0x5107,  // the peer's host refuses our packets (ICMP port unreachable)
};

inline constexpr uint64_t kQuicProtocolViolation = 0x0a;
inline constexpr uint64_t kQuicCryptoErrorBase = 0x100;

enum class CloseKind { Transport, Application };

// "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x131", "unknown error code: 0x42".
std::string transportErrorName(uint64_t code);

// The error for a close with code and reason, sent by us (remote false) or
// by the peer. A reason received from the peer is shown with control
// characters replaced.
Error closeError(CloseKind kind, uint64_t code, std::string_view reason, bool remote);

}  // namespace ostrel::engine
