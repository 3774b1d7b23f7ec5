/*
 * Implements HTTP/3 framing over a set of QUIC streams for either role, driven by the session's
 * stream events. onStreamData() sends bidirectional stream ids to per-request Http3FrameReaders
 * whose RequestSink passes HEADERS and DATA to the Owner, and unidirectional ones to onUniData(),
 * which reads the stream type, claims the peer's critical streams and feeds control frames to
 * onControlFrame() through ControlSink. Per-stream state lives in uniStreams_ and requests_, keyed
 * by stream id, and is erased when a non-critical stream ends or is reset. Protocol errors are
 * returned to the caller; only onStreamReset closes the connection itself.
 */
#include "engine/http3/http3_connection.h"

#include <fmt/format.h>

#include "engine/connectip/varint.h"

namespace ostrel::engine {
namespace {

using connectip::readVarint;

// In QUIC stream ids, bit 0x2 clear means bidirectional: 0 and 4 are, 2, 3 and 6 are not.
bool isBidi(int64_t id) { return (id & 0x2) == 0; }

// HTTP/2 frame types that HTTP/3 reserves and forbids on its streams.
bool isReservedHttp2Frame(uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

}  // namespace

// Adapts the control stream's frame reader: each frame start is checked for SETTINGS coming first,
// whole frames go to onControlFrame, and DATA is refused.
class Http3Connection::ControlSink : public Http3FrameReader::Sink {
 public:
  explicit ControlSink(Http3Connection& c) : c_(c) {}
  Result<void> onFrameStart(uint64_t type) override {
    // SETTINGS must come first, ahead of frames that would be skipped too.
    if (!c_.peerSettings_ && type != kH3FrameSettings)
      return h3Error(kH3MissingSettings, "control stream without SETTINGS");
    return {};
  }
  Result<void> onFrame(uint64_t type, std::span<const uint8_t> payload) override { return c_.onControlFrame(type, payload); }
  Result<void> onData(std::span<const uint8_t>) override {
    return h3Error(kH3FrameUnexpected, "DATA frame on the control stream");
  }

 private:
  Http3Connection& c_;
};

// Built anew for each chunk of one request stream; it holds a reference into requests_, so
// onRequestData erases the entry only after feed has returned.
class Http3Connection::RequestSink : public Http3FrameReader::Sink {
 public:
  RequestSink(Http3Connection& c, int64_t id, RequestStream& s) : c_(c), id_(id), s_(s) {}
  Result<void> onFrame(uint64_t type, std::span<const uint8_t> payload) override {
    return c_.onRequestFrame(id_, s_, type, payload);
  }
  Result<void> onData(std::span<const uint8_t> piece) override {
    // A response body may not come before its header section.
    if (!s_.headersSeen) return h3Error(kH3FrameUnexpected, "DATA frame before HEADERS");
    return c_.owner_.onData(id_, piece);
  }

 private:
  Http3Connection& c_;
  int64_t id_;
  RequestStream& s_;
};

namespace {

// Forwards every stream operation straight to the QUIC session.
class SessionStreams : public Http3Connection::Streams {
 public:
  explicit SessionStreams(QuicSession& s) : s_(s) {}
  Result<int64_t> openUniStream() override { return s_.openUniStream(); }
  Result<int64_t> openBidiStream() override { return s_.openBidiStream(); }
  void send(int64_t streamId, std::string bytes, bool fin) override { s_.send(streamId, std::move(bytes), fin); }
  void closeApplication(uint64_t code, std::string_view reason) override { s_.closeApplication(code, reason); }

 private:
  QuicSession& s_;
};

}  // namespace

Http3Connection::Http3Connection(QuicSession& session, bool server, Http3Settings local, Owner& owner)
    : ownStreams_(std::make_unique<SessionStreams>(session)),
      streams_(*ownStreams_),
      server_(server),
      local_(std::move(local)),
      owner_(owner) {}

// Nothing is owned here: the caller keeps the Streams alive for the connection's lifetime.
Http3Connection::Http3Connection(Streams& streams, bool server, Http3Settings local, Owner& owner)
    : streams_(streams), server_(server), local_(std::move(local)), owner_(owner) {}

Result<void> Http3Connection::start() {
  // Repeat calls do nothing once the control stream is open.
  if (controlStream_) return {};
  auto id = streams_.openUniStream();
  if (!id) return id.error();
  controlStream_ = *id;
  std::string bytes;
  appendVarint(bytes, kH3StreamControl);
  bytes += settingsFrame(local_);
  // The stream type varint is followed by our SETTINGS frame; fin stays false because a control
  // stream must stay open.
  streams_.send(*id, std::move(bytes), false);
  return {};
}

Result<void> Http3Connection::onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  if (isBidi(id)) return onRequestData(id, data, fin);
  // Our own control stream is outgoing only, so events on its id are not read as a peer stream.
  if (controlStream_ && id == *controlStream_) return {};
  // operator[] creates the state on a stream's first data.
  auto& s = uniStreams_[id];
  return onUniData(id, s, data, fin);
}

Result<void> Http3Connection::onUniData(int64_t id, UniStream& s, std::span<const uint8_t> data, bool fin) {
  if (!s.type) {
    size_t before = s.typeBytes.size();
    // The type may span chunks. Example: a first chunk holding only the first byte of a two-byte
    // type fails to parse and returns; the next chunk completes it, and data skips 2 - 1 = 1 byte.
    s.typeBytes.append(reinterpret_cast<const char*>(data.data()), std::min<size_t>(data.size(), 8));
    auto type = readVarint({reinterpret_cast<const uint8_t*>(s.typeBytes.data()), s.typeBytes.size()});
    if (!type) {
      // A stream that ends before its type is complete is forgotten.
      if (fin) uniStreams_.erase(id);
      return {};
    }
    s.type = type->value;
    data = data.subspan(type->size - before);
    if (auto r = claimCriticalStream(id, *s.type); !r) return r;
  }
  // Checked after claiming, so a critical stream whose type and fin arrive together already fails.
  if (isCritical(id) && fin) return h3Error(kH3ClosedCriticalStream, "critical stream closed");
  if (*s.type == kH3StreamControl) {
    ControlSink sink(*this);
    // The stream's reader keeps partial frames between calls; only the sink is built per call.
    return s.reader.feed(data, sink);
  }
  // QPACK instructions (there can be none of use with an empty dynamic
  // table) and streams of unknown type are read and dropped.
  if (fin) uniStreams_.erase(id);
  return {};
}

// The peer's control, QPACK encoder and QPACK decoder streams: one of each
// (RFC 9114 section 6.2, RFC 9204 section 4.2), open as long as the connection.
Result<void> Http3Connection::claimCriticalStream(int64_t id, uint64_t type) {
  std::optional<int64_t>* slot = nullptr;
  const char* name = "";
  switch (type) {
    case kH3StreamControl: slot = &peerControlStream_, name = "control"; break;
    case kH3StreamQpackEncoder: slot = &peerEncoderStream_, name = "QPACK encoder"; break;
    case kH3StreamQpackDecoder: slot = &peerDecoderStream_, name = "QPACK decoder"; break;
    case kH3StreamPush: return h3Error(kH3IdError, "push stream without MAX_PUSH_ID");
    // Unknown stream types get no slot and are read and dropped below.
    default: return {};
  }
  if (*slot) return h3Error(kH3StreamCreationError, fmt::format("second {} stream", name));
  *slot = id;
  return {};
}

bool Http3Connection::isCritical(int64_t id) const {
  // Empty optionals compare unequal to any id; our own control stream counts as critical too.
  for (const auto& s : {controlStream_, peerControlStream_, peerEncoderStream_, peerDecoderStream_})
    if (s == id) return true;
  return false;
}

Result<void> Http3Connection::onControlFrame(uint64_t type, std::span<const uint8_t> payload) {
  if (!peerSettings_ && type != kH3FrameSettings) return h3Error(kH3MissingSettings, "control stream without SETTINGS");
  switch (type) {
    case kH3FrameSettings: {
      if (peerSettings_) return h3Error(kH3FrameUnexpected, "second SETTINGS frame");
      auto s = parseSettings(payload);
      if (!s) return s.error();
      peerSettings_ = std::move(s.value());
      // Stored before the owner is told, so peerSettings() already returns it during the callback.
      owner_.onSettings(*peerSettings_);
      return {};
    }
    case kH3FrameGoaway: {
      auto id = readVarint(payload);
      // The payload must be exactly one varint, with nothing left over.
      if (!id || id->size != payload.size()) return h3Error(kH3FrameError, "malformed GOAWAY frame");
      // A server names a client-initiated request stream; later GOAWAY
      // frames may only lower the id (RFC 9114 section 5.2).
      if (!server_ && id->value % 4 != 0)
        return h3Error(kH3IdError, fmt::format("GOAWAY names stream {}, no request stream", id->value));
      // Example: GOAWAY 8 then 4 is accepted; 8 then 12 fails.
      if (peerGoaway_ && id->value > *peerGoaway_)
        return h3Error(kH3IdError, fmt::format("GOAWAY id grew from {} to {}", *peerGoaway_, id->value));
      peerGoaway_ = id->value;
      owner_.onGoaway(id->value);
      return {};
    }
    case kH3FrameCancelPush:
      return {};
    case kH3FrameMaxPushId:
      if (server_) return {};
      return h3Error(kH3FrameUnexpected, "MAX_PUSH_ID from the server");
    default:
      // The reader delivers only buffered types here, so this catches HEADERS, PUSH_PROMISE and
      // the reserved HTTP/2 types.
      return h3Error(kH3FrameUnexpected, fmt::format("frame {:#x} on the control stream", type));
  }
}

Result<void> Http3Connection::onRequestData(int64_t id, std::span<const uint8_t> data, bool fin) {
  auto it = requests_.find(id);
  if (it == requests_.end()) {
    // A client holds entries only for streams it opened and still tracks, so data on any other
    // stream is dropped.
    if (!server_) return {};  // a stream we already gave up
    it = requests_.emplace(id, RequestStream{}).first;
  }
  RequestSink sink(*this, id, it->second);
  if (auto r = it->second.reader.feed(data, sink); !r) return r;
  if (fin) {
    // A fin inside a frame leaves the reader off its boundary and is reported as a reset with
    // H3_FRAME_ERROR.
    bool clean = it->second.reader.atBoundary();
    // Erased before the owner is told, so a callback that reaches back in finds the stream gone.
    requests_.erase(id);
    owner_.onRequestStreamEnd(id, clean ? std::nullopt : std::optional<uint64_t>(kH3FrameError));
  }
  return {};
}

Result<void> Http3Connection::onRequestFrame(int64_t id, RequestStream& s, uint64_t type,
                                             std::span<const uint8_t> payload) {
  switch (type) {
    case kH3FrameHeaders: {
      // Decoded with the stream id, as the QPACK decoder expects.
      auto headers = decoder_.decode(id, payload);
      if (!headers) return headers.error();
      // Set before the owner call so DATA that follows in the same chunk is accepted.
      s.headersSeen = true;
      return owner_.onHeaders(id, std::move(headers.value()));
    }
    case kH3FramePushPromise:
      return h3Error(kH3IdError, "PUSH_PROMISE without MAX_PUSH_ID");
    default:
      if (isReservedHttp2Frame(type) || type == kH3FrameSettings || type == kH3FrameGoaway ||
          type == kH3FrameCancelPush || type == kH3FrameMaxPushId)
        return h3Error(kH3FrameUnexpected, fmt::format("frame {:#x} on a request stream", type));
      return {};
  }
}

void Http3Connection::onStreamReset(int64_t id, uint64_t code) {
  // A reset of a critical stream, or a request to stop sending on ours.
  if (isCritical(id)) {
    // A critical stream must never end, so its reset ends the whole connection.
    streams_.closeApplication(kH3ClosedCriticalStream, "critical stream closed");
    return;
  }
  // The peer gets a new stream for every one that ends: what a reset stream
  // left must go with it.
  uniStreams_.erase(id);
  if (auto it = requests_.find(id); it != requests_.end()) {
    requests_.erase(it);
    // The peer's reset code is passed on so the owner can tell it from a clean end.
    owner_.onRequestStreamEnd(id, code);
  }
}

Result<int64_t> Http3Connection::openRequest(const HeaderList& headers) {
  auto id = streams_.openBidiStream();
  if (!id) return id.error();
  // The entry exists before HEADERS go out, so the response on this stream has a reader waiting.
  requests_.emplace(*id, RequestStream{});
  if (auto r = sendHeaders(*id, headers); !r) return r.error();
  return *id;
}

Result<void> Http3Connection::sendHeaders(int64_t streamId, const HeaderList& headers) {
  auto block = encoder_.encode(streamId, headers);
  if (!block) return block.error();
  std::string frame;
  appendFrame(frame, kH3FrameHeaders, *block);
  // fin stays false so DATA frames can follow on the stream.
  streams_.send(streamId, std::move(frame), false);
  return {};
}

void Http3Connection::sendData(int64_t streamId, std::string_view payload) {
  // Frame header and payload go out in a single send.
  std::string frame = dataFrameHeader(payload.size());
  frame.append(payload);
  streams_.send(streamId, std::move(frame), false);
}

// An empty send with fin closes our side of the stream.
void Http3Connection::endStream(int64_t streamId) { streams_.send(streamId, {}, true); }

void Http3Connection::sendGoaway(uint64_t id) {
  // Nothing is sent before start() has opened the control stream.
  if (controlStream_) streams_.send(*controlStream_, goawayFrame(id), false);
}

}  // namespace ostrel::engine
