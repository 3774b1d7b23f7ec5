// HTTP/3 (RFC 9114) on one QUIC session, for either role, on the session's
// thread. Our own framing rather than nghttp3's, because nghttp3 0.8 cannot
// announce H3_DATAGRAM or extra SETTINGS.
//
//   control streams  ours opens with SETTINGS; the peer's must start with
//                    SETTINGS and stay open; GOAWAY is passed on, its id
//                    never growing
//   QPACK streams    at most one of each kind, open for good; read and
//                    ignored: no dynamic table is ever allowed
//   other uni streams, unknown frames and settings: tolerated and ignored
//   request streams  HEADERS and DATA (in pieces) go to the owner
//
// Protocol errors close the connection with the HTTP/3 error code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/http3/http3_frames.h"
#include "engine/http3/qpack.h"
#include "engine/quic/quic_session.h"

namespace ostrel::engine {

class Http3Connection {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void onSettings(const Http3Settings& /*peer*/) {}
    virtual void onGoaway(uint64_t /*id*/) {}
    // A header section of a request stream: the request or response, then
    // any trailers. Errors close the connection.
    virtual Result<void> onHeaders(int64_t streamId, HeaderList headers) = 0;
    virtual Result<void> onData(int64_t streamId, std::span<const uint8_t> piece) = 0;
    // The peer ended (resetCode empty) or reset the request stream.
    virtual void onRequestStreamEnd(int64_t /*streamId*/, std::optional<uint64_t> /*resetCode*/) {}
  };

  // The QUIC streams the connection works on: its session's, or those of a
  // harness that plays the peer without QUIC.
  class Streams {
   public:
    virtual ~Streams() = default;
    virtual Result<int64_t> openUniStream() = 0;
    virtual Result<int64_t> openBidiStream() = 0;
    virtual void send(int64_t streamId, std::string bytes, bool fin) = 0;
    virtual void closeApplication(uint64_t code, std::string_view reason) = 0;
  };

  Http3Connection(QuicSession& session, bool server, Http3Settings local, Owner& owner);
  Http3Connection(Streams& streams, bool server, Http3Settings local, Owner& owner);

  // Opens our control stream with our SETTINGS.
  Result<void> start();

  // The session's stream events, forwarded by its handler. A reset of a
  // critical stream closes the connection.
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin);
  void onStreamReset(int64_t id, uint64_t code);

  // Client: a new request stream with this header section.
  Result<int64_t> openRequest(const HeaderList& headers);
  // A header section on a request stream (a server's response).
  Result<void> sendHeaders(int64_t streamId, const HeaderList& headers);
  void sendData(int64_t streamId, std::string_view payload);
  void endStream(int64_t streamId);
  void sendGoaway(uint64_t id);

  const std::optional<Http3Settings>& peerSettings() const { return peerSettings_; }
  // Streams whose state is kept: open request streams and the peer's
  // unidirectional streams (the critical ones for good).
  size_t streamsKept() const { return uniStreams_.size() + requests_.size(); }

 private:
  struct UniStream {
    std::string typeBytes;
    std::optional<uint64_t> type;
    Http3FrameReader reader;
  };
  struct RequestStream {
    Http3FrameReader reader;
    bool headersSeen = false;
  };
  class ControlSink;
  class RequestSink;

  Result<void> onUniData(int64_t id, UniStream& s, std::span<const uint8_t> data, bool fin);
  Result<void> claimCriticalStream(int64_t id, uint64_t type);
  bool isCritical(int64_t id) const;
  Result<void> onRequestData(int64_t id, std::span<const uint8_t> data, bool fin);
  Result<void> onControlFrame(uint64_t type, std::span<const uint8_t> payload);
  Result<void> onRequestFrame(int64_t id, RequestStream& s, uint64_t type, std::span<const uint8_t> payload);

  std::unique_ptr<Streams> ownStreams_;  // a session's
  Streams& streams_;
  const bool server_;
  Http3Settings local_;
  Owner& owner_;
  QpackEncoder encoder_;
  QpackDecoder decoder_;
  std::optional<int64_t> controlStream_;
  std::optional<int64_t> peerControlStream_, peerEncoderStream_, peerDecoderStream_;
  std::optional<uint64_t> peerGoaway_;
  std::optional<Http3Settings> peerSettings_;
  std::map<int64_t, UniStream> uniStreams_;
  std::map<int64_t, RequestStream> requests_;
};

}  // namespace ostrel::engine
