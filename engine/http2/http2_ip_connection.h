// CONNECT-IP over one HTTP/2 stream (RFC 9484, RFC 8441, RFC 9297): the
// extended CONNECT goes out at once, without waiting for the server's
// SETTINGS_ENABLE_CONNECT_PROTOCOL, and IP packets travel as DATAGRAM capsules
// in the request and response bodies. A malformed capsule or answer resets the
// stream with PROTOCOL_ERROR.
//
// Packet path. One I/O thread owns the nghttp2 session and the TLS stream.
// Outgoing: writePacket() puts capsule header and packet into the send ring
// (one copy) and wakes the thread through an eventfd; the stream's data source
// moves ring bytes into DATA frames. Incoming: the thread reads TLS records,
// nghttp2 hands DATA to the capsule reader, whose DATAGRAM capsules land in
// the receive ring that readPacket() returns views of. When the receive ring
// runs low the thread stops reading the socket, so HTTP/2 flow control holds
// the server back instead of packets being dropped.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/connectip/address_assignment.h"
#include "engine/connectip/capsule.h"
#include "engine/connectip/connect_response.h"
#include "engine/connectip/ip_connection.h"
#include "engine/connectip/packet_ring.h"
#include "engine/http2/byte_stream.h"

namespace ostrel::engine::http2 {

struct HeaderField {
  std::string name, value;
};

struct Http2Options {
  // An idle connection is probed with PING after pingInterval and given up
  // when nothing arrives for pingTimeout more.
  std::chrono::milliseconds pingInterval{15000};
  std::chrono::milliseconds pingTimeout{15000};
  // The kernel gives the TCP connection up when data it sent (traffic or the
  // PING) stays unacknowledged this long, or the peer's window stays shut
  // this long: an edge that drops everything is noticed without waiting for
  // pingTimeout. Acknowledgements come from the peer's kernel, not its
  // application, so an edge that is merely busy is no false alarm.
  std::chrono::milliseconds userTimeout{5000};
  size_t receiveRingBytes = 1 << 20;
  size_t sendRingBytes = 1 << 20;
};

class Http2IpConnection final : public connectip::IpConnection {
 public:
  struct Opened {
    std::shared_ptr<Http2IpConnection> connection;
    connectip::ConnectResponse response;
  };
  // Sends the request (pseudo-headers first; names are sent in lower case)
  // on the established stream and waits, bounded by ctx, for the answer. A
  // 2xx answer gives the connection; any other fails the dial.
  static Result<Opened> open(std::unique_ptr<ByteStream> stream, const std::vector<HeaderField>& request,
                             const DialContext& ctx, const Http2Options& options = {});
  // The largest answer header list taken, counted as HTTP/2 counts it (name,
  // value and 32 bytes a field): HPACK lets a few bytes on the wire stand for
  // kilobytes of fields, so a larger answer fails the dial. Also announced.
  static constexpr size_t kMaxHeaderListBytes = 64 * 1024;
  ~Http2IpConnection() override;

  Result<std::span<const uint8_t>> readPacket() override;
  Result<std::span<const uint8_t>> writePacket(std::span<uint8_t> buffer, size_t headroom, size_t length,
                                                bool more = false) override;
  void close() override;
  bool readErrorEndsConnection(const Error&) const override { return true; }

  const connectip::AddressAssignment& assignment() const { return assignment_; }
  // Incoming packets dropped: refused by the packet check or no room.
  uint64_t droppedPackets() const { return dropped_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  Http2IpConnection(std::unique_ptr<ByteStream> stream, const Http2Options& options);
  Result<void> start(const std::vector<HeaderField>& request);
  void run();
  bool step();
  Result<void> flush();
  Result<void> readAvailable();
  void fail(const Error& e);
  // A socket the kernel gave up for lack of acknowledgements says so.
  Error streamLost(const Error& e) const;
  // Fails for a malformed stream: the reset says PROTOCOL_ERROR.
  void abort(const Error& e);
  void wake();
  void drainWake();
  Result<void> onCapsule(uint64_t type, std::span<const uint8_t> value);
  bool pingDue(Clock::time_point now, int& pollTimeoutMs);

  // nghttp2 callbacks
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                      void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  Http2Options options_;
  std::unique_ptr<ByteStream> stream_;
  nghttp2_session* session_ = nullptr;
  int32_t streamId_ = -1;
  UniqueFd wake_;
  std::thread io_;

  connectip::PacketRing recv_, send_;
  connectip::CapsuleReader capsules_;
  connectip::AddressAssignment assignment_;
  std::vector<uint8_t> out_;
  size_t outOff_ = 0;
  size_t sendOffset_ = 0;  // bytes of the send ring's front already framed
  bool readHeld_ = false;  // the reader holds the receive ring's front
  bool streamClosed_ = false;
  std::atomic<uint64_t> dropped_{0};
  Clock::time_point lastReceived_;
  std::optional<Clock::time_point> pingSent_;

  // The answer, handed from the I/O thread to open().
  std::mutex mu_;
  std::condition_variable_any answered_;
  connectip::ConnectResponse response_;
  size_t headerListBytes_ = 0;  // of response_, its :status included
  bool responseDone_ = false;
  std::optional<Error> error_;
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> resetCode_{NGHTTP2_CANCEL};  // what the stream's reset says
};

}  // namespace ostrel::engine::http2
