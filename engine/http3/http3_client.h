// The client transport of one tunnel over HTTP/3: a QUIC connection (with
// its socket and I/O thread), HTTP/3 on it, one request stream, and the
// HTTP datagrams of that stream.
//
// The caller's thread dials, sends the request and waits for the answer;
// everything that touches the session is posted to the I/O thread. Received
// datagrams of the request stream are queued with their quarter stream id
// removed; datagrams for other streams are dropped, and one without a
// readable quarter stream id or with one beyond 2^60-1 closes the connection
// (H3_DATAGRAM_ERROR).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "engine/http3/http3_connection.h"
#include "engine/quic/datagram_ring.h"
#include "engine/quic/quic_connection.h"

namespace ostrel::engine {

// The final answer to a request: its status and header fields.
struct Http3Response {
  int status = 0;
  HeaderList headers;
};

class Http3ClientTransport : public QuicSessionHandler, private Http3Connection::Owner {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Received datagrams queued before further ones are dropped.
  static constexpr size_t kReceiveSlots = 512;

  // Opens a UDP socket for the endpoint (IPv4 any-address for IPv4 and
  // IPv4-mapped endpoints, IPv6 otherwise), dials QUIC and starts HTTP/3
  // with our SETTINGS.
  static Result<std::shared_ptr<Http3ClientTransport>> dial(const SocketAddress& endpoint, const QuicConfig& quic,
                                                            const QuicTlsConfig& tls, Http3Settings local,
                                                            std::stop_token stop);
  ~Http3ClientTransport() override;

  // Waits for the server's SETTINGS; fails when the connection ends first,
  // on a stop request or at the deadline.
  Result<Http3Settings> waitSettings(std::stop_token stop, Deadline deadline);
  // Sends the request's header section on a new stream (once).
  void sendRequest(HeaderList headers);
  // Waits for the final response (interim 1xx answers are skipped).
  Result<Http3Response> waitResponse(std::stop_token stop, Deadline deadline);

  // Payload of every DATA frame of the request stream, on the I/O thread;
  // an error resets the stream and fails the request with it.
  using DataHandler = std::function<Result<void>(std::span<const uint8_t>)>;
  void setDataHandler(DataHandler handler);
  // One DATA frame on the request stream.
  void sendData(std::string payload);
  // Resets the request stream; datagram senders and readers wake and fail.
  void closeRequestStream();
  // Why the request stream is gone (the connection's end among others);
  // nothing while it is up. Once an answer has come, its end also ends the
  // datagram queues.
  std::optional<Error> requestStreamError() const;

  // ---- datagrams of the request stream (any thread)
  // Queues [quarter stream id][payload]; waits while the queue is full;
  // fails once the request stream or the connection is gone. wake false
  // leaves the I/O thread asleep until a later waking send or
  // wakeSender().
  Result<void> sendDatagram(std::span<const uint8_t> payload, bool wake = true);
  void wakeSender();
  // The largest payload sendDatagram() can carry now.
  size_t maxDatagramPayload() const;
  // Waits until sendDatagram() can carry n bytes; false when the connection
  // ends, on a stop request or at the deadline first, and at once when the
  // peer's limits rule n bytes out for good.
  bool waitDatagramRoom(size_t n, std::stop_token stop, Deadline deadline);
  // Received payloads, quarter stream id removed.
  DatagramRing& received() { return received_; }

  // Sends CONNECTION_CLOSE, stops the I/O thread and closes the socket.
  void close(uint64_t code, std::string_view reason);
  std::optional<Error> closeError() const;

 private:
  explicit Http3ClientTransport(Http3Settings local);

  // QuicSessionHandler, on the I/O thread.
  void onStart(QuicSession& session) override;
  void onHandshakeCompleted() override;
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override;
  void onStreamReset(int64_t id, uint64_t code) override;
  void onDatagram(std::span<const uint8_t> payload) override;
  void onPacketsReceived() override;
  void onConnectionClosed(const Error& why) override;
  // Http3Connection::Owner, on the I/O thread.
  void onSettings(const Http3Settings& peer) override;
  void onGoaway(uint64_t id) override;
  Result<void> onHeaders(int64_t streamId, HeaderList headers) override;
  Result<void> onData(int64_t streamId, std::span<const uint8_t> piece) override;
  void onRequestStreamEnd(int64_t streamId, std::optional<uint64_t> resetCode) override;

  void failRequest(Error why);
  // Bytes of the quarter stream id in front of each datagram.
  size_t prefixSize() const;
  template <class Pred>
  Result<void> waitFor(std::stop_token stop, Deadline deadline, std::string_view what, Pred ready);

  Http3Settings local_;
  DatagramRing received_;
  std::unique_ptr<QuicConnection> quic_;
  // I/O thread only.
  QuicSession* session_ = nullptr;
  std::unique_ptr<Http3Connection> h3_;
  DataHandler dataHandler_;
  // The request stream, once opened; datagrams carry its id divided by 4.
  std::atomic<int64_t> requestStream_{-1};
  std::atomic<bool> requestFailed_{false};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any changed_;
  std::optional<Http3Settings> peerSettings_;
  std::optional<Http3Response> response_;
  std::optional<Error> requestError_;
  std::optional<Error> closed_;
};

}  // namespace ostrel::engine
