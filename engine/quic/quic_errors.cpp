#include "engine/quic/quic_errors.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace ostrel::engine {
namespace {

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

constexpr std::pair<uint8_t, const char*> kAlerts[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "revoked certificate"},
    {45, "expired certificate"},
    {46, "unknown certificate"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "error decoding message"},
    {51, "error decrypting message"},
    {60, "export restriction"},
    {70, "protocol version not supported"},
    {71, "insufficient security level"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status response"},
    {114, "bad certificate hash value"},
    {115, "unknown PSK identity"},
    {116, "certificate required"},
    {120, "no application protocol"},
};

std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

std::string transportErrorName(uint64_t code) {
  if (code < kTransportNames.size()) return kTransportNames[code];
  if (code >= kQuicCryptoErrorBase && code < kQuicCryptoErrorBase + 0x100) return fmt::format("CRYPTO_ERROR {:#x}", code);
  return fmt::format("unknown error code: {:#x}", code);
}

std::string tlsAlertText(uint8_t alert) {
  for (auto& [id, text] : kAlerts)
    if (id == alert) return std::string("tls: ") + text;
  return fmt::format("tls: alert({})", alert);
}

Error closeError(CloseKind kind, uint64_t code, std::string_view reason, bool remote) {
  const char* role = remote ? "remote" : "local";
  std::string msg = remote ? printable(reason) : std::string(reason);
  if (kind == CloseKind::Application) {
    std::string text = fmt::format("Application error {:#x} ({})", code, role);
    if (!msg.empty()) text += ": " + msg;
    return Error(text, kQuicApplicationClosed);
  }
  std::string text = fmt::format("{} ({})", transportErrorName(code), role);
  // A TLS alert always names itself, so that a reason phrase cannot hide it.
  if (code >= kQuicCryptoErrorBase && code < kQuicCryptoErrorBase + 0x100) {
    std::string alert = tlsAlertText(static_cast<uint8_t>(code - kQuicCryptoErrorBase));
    msg = msg.empty() || msg == alert ? alert : alert + ": " + msg;
  }
  if (!msg.empty()) text += ": " + msg;
  return Error(text, kQuicTransportClosed);
}

}  // namespace ostrel::engine
