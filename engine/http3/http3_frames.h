// HTTP/3 wire format (RFC 9114, 9297): frame, stream and setting types,
// error codes, the frames we write, and an incremental frame reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ostrel::engine {

// Frame types.
inline constexpr uint64_t kH3FrameData = 0x00;
inline constexpr uint64_t kH3FrameHeaders = 0x01;
inline constexpr uint64_t kH3FrameCancelPush = 0x03;
inline constexpr uint64_t kH3FrameSettings = 0x04;
inline constexpr uint64_t kH3FramePushPromise = 0x05;
inline constexpr uint64_t kH3FrameGoaway = 0x07;
inline constexpr uint64_t kH3FrameMaxPushId = 0x0d;

// Unidirectional stream types.
inline constexpr uint64_t kH3StreamControl = 0x00;
inline constexpr uint64_t kH3StreamPush = 0x01;
inline constexpr uint64_t kH3StreamQpackEncoder = 0x02;
inline constexpr uint64_t kH3StreamQpackDecoder = 0x03;

// Settings.
inline constexpr uint64_t kH3SettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kH3SettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kH3SettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kH3SettingEnableConnectProtocol = 0x08;
inline constexpr uint64_t kH3SettingH3Datagram = 0x33;
// The extra entry the MASQUE edge expects from its clients.
inline constexpr uint64_t kH3SettingTunnelExtra = 0x276;

// The largest quarter stream id of an HTTP datagram (RFC 9297 section 2.1).
inline constexpr uint64_t kMaxQuarterStreamId = (uint64_t(1) << 60) - 1;

// Error codes (application errors of the QUIC connection or a stream).
enum H3Error : uint64_t {
  kH3NoError = 0x100,
  kH3GeneralProtocolError = 0x101,
  kH3InternalError = 0x102,
  kH3StreamCreationError = 0x103,
  kH3ClosedCriticalStream = 0x104,
  kH3FrameUnexpected = 0x105,
  kH3FrameError = 0x106,
  kH3ExcessiveLoad = 0x107,
  kH3IdError = 0x108,
  kH3SettingsError = 0x109,
  kH3MissingSettings = 0x10a,
  kH3RequestRejected = 0x10b,
  kH3RequestCancelled = 0x10c,
  kH3RequestIncomplete = 0x10d,
  kH3MessageError = 0x10e,
  kH3ConnectError = 0x10f,
  kH3DatagramError = 0x33,
  kQpackDecompressionFailed = 0x200,
};

// An error that closes the connection with an HTTP/3 code.
inline Error h3Error(H3Error code, std::string message) { return Error(std::move(message), static_cast<int>(code)); }

struct Http3Settings {
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // in the order sent or received
  std::optional<uint64_t> get(uint64_t id) const;
  bool datagrams() const { return get(kH3SettingH3Datagram) == 1u; }
};

// Parses a SETTINGS payload: unknown identifiers are kept and ignored;
// duplicates, HTTP/2-only identifiers and an H3_DATAGRAM other than 0 or 1
// are H3_SETTINGS_ERROR.
Result<Http3Settings> parseSettings(std::span<const uint8_t> payload);

// A QUIC variable-length integer at the end of out.
void appendVarint(std::string& out, uint64_t v);
void appendFrame(std::string& out, uint64_t type, std::string_view payload);
std::string settingsFrame(const Http3Settings& settings);
std::string goawayFrame(uint64_t id);
// A DATA frame's type and length; the payload follows.
std::string dataFrameHeader(uint64_t length);

// Splits a stream's bytes into frames as they arrive. DATA payloads are
// passed on in pieces without buffering; HEADERS, SETTINGS, GOAWAY and the
// other known frames are handed over whole (up to kMaxFramePayload);
// frames of unknown type (reserved and extension frames) are skipped.
class Http3FrameReader {
 public:
  static constexpr size_t kMaxFramePayload = 64 << 10;

  class Sink {
   public:
    virtual ~Sink() = default;
    // Every frame's type as soon as its header is read, skipped ones too.
    virtual Result<void> onFrameStart(uint64_t /*type*/) { return {}; }
    virtual Result<void> onFrame(uint64_t type, std::span<const uint8_t> payload) = 0;
    virtual Result<void> onData(std::span<const uint8_t> piece) = 0;
  };

  Result<void> feed(std::span<const uint8_t> bytes, Sink& sink);
  // True between frames, where a stream may end cleanly.
  bool atBoundary() const { return state_ == State::Header && header_.empty(); }

 private:
  enum class State { Header, Buffer, Stream, Skip };
  State state_ = State::Header;
  std::string header_;  // partial type and length
  uint64_t type_ = 0, remaining_ = 0;
  std::string payload_;
};

}  // namespace ostrel::engine
