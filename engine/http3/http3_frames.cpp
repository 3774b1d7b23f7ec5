/*
 * Encodes and parses HTTP/3 frames and SETTINGS built from QUIC variable-length integers.
 * Http3FrameReader::feed() is a resumable state machine: it gathers a frame's type and length
 * across calls, then streams DATA payloads to the sink piece by piece, buffers the payloads of the
 * types isBuffered() lists up to kMaxFramePayload and hands them over whole, and skips all other
 * types. The writer helpers append to or return plain strings for the caller to send.
 */
#include "engine/http3/http3_frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/connectip/varint.h"

namespace ostrel::engine {
namespace {

// A view of the string's bytes, valid only while the string is unchanged.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Frame types whose payload the reader collects for onFrame; all others except DATA are skipped
// without the sink seeing their payload.
bool isBuffered(uint64_t type) {
  switch (type) {
    case kH3FrameHeaders:
    case kH3FrameCancelPush:
    case kH3FrameSettings:
    case kH3FramePushPromise:
    case kH3FrameGoaway:
    case kH3FrameMaxPushId:
    // HTTP/2 frame types that HTTP/3 reserves: handed over so that the
    // stream's owner can refuse them.
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x09:
      return true;
    default:
      return false;
  }
}

}  // namespace

using connectip::readVarint;

void appendVarint(std::string& out, uint64_t v) {
  // 8 bytes hold the longest QUIC varint.
  uint8_t buf[8];
  out.append(reinterpret_cast<const char*>(buf), connectip::writeVarint(buf, v));
}

std::optional<uint64_t> Http3Settings::get(uint64_t id) const {
  // A linear search that returns the first match.
  for (auto& [k, v] : entries)
    if (k == id) return v;
  return std::nullopt;
}

Result<Http3Settings> parseSettings(std::span<const uint8_t> payload) {
  Http3Settings s;
  // An empty payload gives empty settings; each entry is an id varint then a value varint.
  while (!payload.empty()) {
    auto id = readVarint(payload);
    if (!id) return h3Error(kH3FrameError, "malformed SETTINGS frame");
    payload = payload.subspan(id->size);
    auto value = readVarint(payload);
    if (!value) return h3Error(kH3FrameError, "malformed SETTINGS frame");
    payload = payload.subspan(value->size);
    // Ids 0x02 to 0x05 are HTTP/2 settings that HTTP/3 reserves.
    if (id->value >= 0x02 && id->value <= 0x05)
      return h3Error(kH3SettingsError, fmt::format("reserved setting {:#x}", id->value));
    if (s.get(id->value)) return h3Error(kH3SettingsError, fmt::format("duplicate setting {:#x}", id->value));
    // H3_DATAGRAM may only be 0 or 1.
    if (id->value == kH3SettingH3Datagram && value->value > 1)
      return h3Error(kH3SettingsError, fmt::format("invalid H3_DATAGRAM value {}", value->value));
    s.entries.emplace_back(id->value, value->value);
  }
  return s;
}

void appendFrame(std::string& out, uint64_t type, std::string_view payload) {
  appendVarint(out, type);
  appendVarint(out, payload.size());
  out.append(payload);
}

std::string settingsFrame(const Http3Settings& settings) {
  std::string payload;
  for (auto& [id, value] : settings.entries) {
    appendVarint(payload, id);
    appendVarint(payload, value);
  }
  std::string out;
  appendFrame(out, kH3FrameSettings, payload);
  return out;
}

std::string goawayFrame(uint64_t id) {
  std::string payload;
  appendVarint(payload, id);
  std::string out;
  appendFrame(out, kH3FrameGoaway, payload);
  return out;
}

std::string dataFrameHeader(uint64_t length) {
  std::string out;
  appendVarint(out, kH3FrameData);
  appendVarint(out, length);
  return out;
}

Result<void> Http3FrameReader::feed(std::span<const uint8_t> bytes, Sink& sink) {
  while (!bytes.empty()) {
    if (state_ == State::Header) {
      // Type and length: at most 16 bytes, gathered across calls.
      size_t before = header_.size();
      // Two varints take at most 16 bytes. Example: with 1 byte gathered before, a 1-byte type and
      // 2-byte length make used = 2; bytes beyond the header that were copied into header_ are
      // dropped by clear() and read again from bytes.
      header_.append(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 16 - before));
      auto h = bytesOf(header_);
      auto type = readVarint(h);
      auto length = type ? readVarint(h.subspan(type->size)) : std::nullopt;
      if (!length) {
        // The header is still incomplete: all bytes just copied are consumed and the loop waits
        // for more.
        bytes = bytes.subspan(header_.size() - before);
        continue;
      }
      size_t used = type->size + length->size - before;
      bytes = bytes.subspan(used);
      header_.clear();
      type_ = type->value;
      remaining_ = length->value;
      // Called before any payload, so a sink can refuse a frame by its type alone.
      if (auto r = sink.onFrameStart(type_); !r) return r;
      if (type_ == kH3FrameData) {
        state_ = State::Stream;
      } else if (isBuffered(type_)) {
        // Checked before buffering, so an oversized frame never allocates its payload.
        if (remaining_ > kMaxFramePayload)
          return h3Error(kH3ExcessiveLoad, fmt::format("frame of {} bytes is too large", remaining_));
        payload_.clear();
        state_ = State::Buffer;
      } else {
        state_ = State::Skip;
      }
      // A zero-length buffered frame is delivered at once with an empty payload; zero-length DATA
      // produces no onData call.
      if (remaining_ == 0) {
        state_ = State::Header;
        if (isBuffered(type_))
          if (auto r = sink.onFrame(type_, {}); !r) return r;
      }
      continue;
    }
    // Never takes more than the frame has left, so the bytes after it start the next header.
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
    auto piece = bytes.first(n);
    bytes = bytes.subspan(n);
    remaining_ -= n;
    if (state_ == State::Stream) {
      if (auto r = sink.onData(piece); !r) return r;
    } else if (state_ == State::Buffer) {
      payload_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    if (remaining_ == 0) {
      State was = state_;
      state_ = State::Header;
      // Only buffered frames are delivered at their end; DATA went out piece by piece and skipped
      // frames are simply left behind.
      if (was == State::Buffer)
        if (auto r = sink.onFrame(type_, bytesOf(payload_)); !r) return r;
    }
  }
  return {};
}

}  // namespace ostrel::engine
