/*
 * Turns QUIC close codes and reasons into the engine's Error values. transportErrorName maps a
 * transport code to its table name, a code in the crypto range to a hex label, and anything else
 * to an unknown-code label. closeError builds the message from that name, the closing side and the
 * reason. It picks kQuicApplicationClosed or kQuicTransportClosed as the error code.
 */
#include "engine/quic/quic_errors.h"

#include <array>

#include <fmt/format.h>

#include "engine/tls/tls_config.h"

namespace ostrel::engine {
namespace {

// Indexed by transport error code, so entry i must stay the name of code i for codes 0x0 through
// 0x10; any code at or past the size falls to the other cases.
constexpr std::array<const char*, 0x11> kTransportNames = {
    "NO_ERROR",
    "INTERNAL_ERROR",
    "CONNECTION_REFUSED",
    "FLOW_CONTROL_ERROR",
    "STREAM_LIMIT_ERROR",
    "STREAM_STATE_ERROR",
    "FINAL_SIZE_ERROR",
    "FRAME_ENCODING_ERROR",
    "TRANSPORT_PARAMETER_ERROR",
    "CONNECTION_ID_LIMIT_ERROR",
    "PROTOCOL_VIOLATION",
    "INVALID_TOKEN",
    "APPLICATION_ERROR",
    "CRYPTO_BUFFER_EXCEEDED",
    "KEY_UPDATE_ERROR",
    "AEAD_LIMIT_REACHED",
    "NO_VIABLE_PATH",
};

// Replaces bytes below 0x20 and DEL; bytes from 0x80 up pass through, so multi-byte UTF-8 stays
// intact.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

std::string transportErrorName(uint64_t code) {
  if (code < kTransportNames.size()) return kTransportNames[code];
  // The range is the base plus one alert byte, 0x100 to 0x1ff; code 0x12a gives "CRYPTO_ERROR
  // 0x12a".
  if (code >= kQuicCryptoErrorBase && code < kQuicCryptoErrorBase + 0x100) return fmt::format("CRYPTO_ERROR {:#x}", code);
  return fmt::format("unknown error code: {:#x}", code);
}

Error closeError(CloseKind kind, uint64_t code, std::string_view reason, bool remote) {
  const char* role = remote ? "remote" : "local";
  // Only the peer's reason is filtered; our own goes in unchanged.
  std::string msg = remote ? printable(reason) : std::string(reason);
  if (kind == CloseKind::Application) {
    std::string text = fmt::format("Application error {:#x} ({})", code, role);
    if (!msg.empty()) text += ": " + msg;
    return Error(text, kQuicApplicationClosed);
  }
  std::string text = fmt::format("{} ({})", transportErrorName(code), role);
  // A TLS alert always names itself, so that a reason phrase cannot hide it.
  if (code >= kQuicCryptoErrorBase && code < kQuicCryptoErrorBase + 0x100) {
    std::string alert = alertText(static_cast<int>(code - kQuicCryptoErrorBase));
    // A reason equal to the alert text is not printed twice; reason "x" with alert text A gives
    // "A: x".
    msg = msg.empty() || msg == alert ? alert : alert + ": " + msg;
  }
  if (!msg.empty()) text += ": " + msg;
  return Error(text, kQuicTransportClosed);
}

}  // namespace ostrel::engine
