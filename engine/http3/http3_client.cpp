/*
 * Runs one HTTP/3 request stream and its HTTP datagrams over a client QUIC connection, split
 * between the caller's threads and the connection's I/O thread. dial() builds the transport first
 * and hands it in as the session handler, so onStart() creates the Http3Connection on the I/O
 * thread and onHandshakeCompleted() opens our control stream. Callers reach the session only
 * through quic_->post(); the I/O thread records SETTINGS, the response and failures in the
 * mu_-guarded fields and wakes waitFor() through changed_. requestStream_ stays -1 until the task
 * posted by sendRequest() opens the stream, and until then datagrams are neither sent nor
 * accepted.
 */
#include "engine/http3/http3_client.h"

#include <fmt/format.h>

#include "common/text.h"
#include "engine/quic/quic_errors.h"
#include "engine/connectip/varint.h"

namespace ostrel::engine {

Http3ClientTransport::Http3ClientTransport(Http3Settings local)
    : local_(std::move(local)), received_(kReceiveSlots, kQuicMaxRecvUdpPayload) {}

Result<std::shared_ptr<Http3ClientTransport>> Http3ClientTransport::dial(const SocketAddress& endpoint,
                                                                         const QuicConfig& quic,
                                                                         const QuicTlsConfig& tls, Http3Settings local,
                                                                         std::stop_token stop) {
  auto socket = UdpSocket::openFor(endpoint);
  if (!socket) return socket.error();
  // The constructor is private, so make_shared cannot reach it; the object must exist before
  // QuicConnection::dial because it is passed in as the session handler.
  std::shared_ptr<Http3ClientTransport> t(new Http3ClientTransport(std::move(local)));
  auto conn = QuicConnection::dial(std::move(socket.value()), endpoint, quic, tls, *t, stop);
  if (!conn) return conn.error();
  // quic_ stays empty until dial returns, which is why failRequest checks it before use.
  t->quic_ = std::move(conn.value());
  return t;
}

// close() does nothing when quic_ is empty, as when dial failed after the transport was built.
Http3ClientTransport::~Http3ClientTransport() { close(kH3NoError, ""); }

void Http3ClientTransport::close(uint64_t code, std::string_view reason) {
  if (!quic_) return;
  quic_->close(code, reason);
  quic_->closeSocket();
}

// Empty until onConnectionClosed runs; the connection's end is the only thing that sets it.
std::optional<Error> Http3ClientTransport::closeError() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Http3ClientTransport::onStart(QuicSession& session) {
  session_ = &session;
  // false selects the client role; the cast picks the private Owner base as the callback target.
  h3_ = std::make_unique<Http3Connection>(session, false, local_, static_cast<Http3Connection::Owner&>(*this));
}

void Http3ClientTransport::onHandshakeCompleted() {
  // A failure to open our control stream fails the request rather than closing the connection
  // here.
  if (auto r = h3_->start(); !r) failRequest(r.error());
}

Result<void> Http3ClientTransport::onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  return h3_->onStreamData(id, data, fin);
}

void Http3ClientTransport::onStreamReset(int64_t id, uint64_t code) { h3_->onStreamReset(id, code); }

// Example: with requestStream_ 4 the quarter stream id is 1, so a datagram starting with the
// one-byte varint 0x01 is queued without that byte.
void Http3ClientTransport::onDatagram(std::span<const uint8_t> payload) {
  auto qsid = connectip::readVarint(payload);
  if (!qsid) {
    // Without its quarter stream id a datagram belongs nowhere.
    session_->closeApplication(kH3DatagramError, "malformed datagram");
    return;
  }
  if (qsid->value > kMaxQuarterStreamId) {
    session_->closeApplication(kH3DatagramError, "datagram quarter stream id out of range");
    return;
  }
  int64_t stream = requestStream_.load(std::memory_order_relaxed);
  // Datagrams that arrive before the request stream exists, or that name another quarter stream
  // id, are dropped quietly, unlike malformed ones.
  if (stream < 0 || qsid->value != static_cast<uint64_t>(stream) / 4) return;
  // The result of tryPush is ignored, so a datagram that finds the ring full is lost.
  received_.tryPush({}, payload.subspan(qsid->size));
}

// The ring is closed first so its readers wake; requestError_ keeps an earlier request failure as
// the reason if one was recorded.
void Http3ClientTransport::onConnectionClosed(const Error& why) {
  received_.close(why);
  std::lock_guard lock(mu_);
  closed_ = why;
  if (!requestError_) requestError_ = why;
  changed_.notify_all();
}

void Http3ClientTransport::onSettings(const Http3Settings& peer) {
  // HTTP datagrams need QUIC's DATAGRAM frames under them.
  if (peer.datagrams() && session_->maxDatagramPayload() == 0) {
    session_->closeApplication(kH3SettingsError, "H3_DATAGRAM without QUIC datagrams");
    return;
  }
  // Reached only when the check passed; after a rejection peerSettings_ stays empty and
  // waitSettings ends through the connection's close instead.
  std::lock_guard lock(mu_);
  peerSettings_ = peer;
  changed_.notify_all();
}

void Http3ClientTransport::onGoaway(uint64_t id) {
  int64_t stream = requestStream_.load(std::memory_order_relaxed);
  // Requests on streams at or above the id were not and will not be served.
  if (stream < 0 || static_cast<uint64_t>(stream) >= id) failRequest(Error("server sent GOAWAY"));
}

Result<void> Http3ClientTransport::onHeaders(int64_t streamId, HeaderList headers) {
  // Header sections on any other stream are ignored without error.
  if (streamId != requestStream_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mu_);
  if (response_) return {};  // trailers
  const std::string* status = findHeader(headers, ":status");
  // Only exactly three characters count: "200" gives 200, "20" or a missing :status gives nothing.
  auto code = status && status->size() == 3 ? parseUint(*status) : std::nullopt;
  if (!code) {
    // The request fails but success is returned, so the connection stays up.
    if (!requestError_) requestError_ = Error("malformed response: no valid :status");
    changed_.notify_all();
    return {};
  }
  // Example: "103" is skipped and waiting goes on until a status of 200 or more arrives.
  if (*code < 200) return {};  // interim answer
  response_ = Http3Response{static_cast<int>(*code), std::move(headers)};
  changed_.notify_all();
  return {};
}

Result<void> Http3ClientTransport::onData(int64_t streamId, std::span<const uint8_t> piece) {
  // DATA that arrives before the handler is installed, or on another stream, is dropped.
  if (streamId != requestStream_.load(std::memory_order_relaxed) || !dataHandler_) return {};
  if (auto r = dataHandler_(piece); !r) {
    // The stream's content is malformed (RFC 9114 section 4.1.2).
    session_->resetStream(streamId, kH3MessageError);
    failRequest(r.error());
  }
  // Success is returned even after a handler error, so only the stream is reset and the connection
  // survives.
  return {};
}

void Http3ClientTransport::onRequestStreamEnd(int64_t streamId, std::optional<uint64_t> resetCode) {
  if (streamId != requestStream_.load(std::memory_order_relaxed)) return;
  // Any end of the request stream, clean or reset, ends the tunnel, so both cases fail the
  // request.
  failRequest(resetCode ? Error(fmt::format("stream reset by peer (error code {:#x})", *resetCode))
                        : Error("stream closed by peer"));
}

void Http3ClientTransport::failRequest(Error why) {
  bool answered;
  {
    std::lock_guard lock(mu_);
    // The first error wins; later calls change nothing and wake no one.
    if (requestError_) return;
    requestError_ = why;
    answered = response_.has_value();
    changed_.notify_all();
  }
  // The tunnel on the stream is over: wake its readers and writers.
  if (answered) {
    // Lets sendDatagram report requestError_ without taking mu_ on every call.
    requestFailed_.store(true, std::memory_order_relaxed);
    received_.close(why);
    if (quic_) quic_->sendQueue().close(why);
  }
}

template <class Pred>
Result<void> Http3ClientTransport::waitFor(std::stop_token stop, Deadline deadline, std::string_view what, Pred ready) {
  std::unique_lock lock(mu_);
  // wait_until with a stop_token returns on the predicate, a stop request or the deadline,
  // whichever comes first.
  changed_.wait_until(lock, stop, deadline, [&] { return ready() || requestError_.has_value(); });
  // ready() is checked before requestError_, so a response that came just before the connection
  // closed is still returned.
  if (ready()) return {};
  if (requestError_) return *requestError_;
  if (stop.stop_requested()) return Error("context canceled", kQuicCancelled);
  return Error(fmt::format("timeout: no {} from the server", what), kQuicTimeout);
}

Result<Http3Settings> Http3ClientTransport::waitSettings(std::stop_token stop, Deadline deadline) {
  if (auto r = waitFor(stop, deadline, "SETTINGS", [&] { return peerSettings_.has_value(); }); !r) return r.error();
  std::lock_guard lock(mu_);
  // peerSettings_ is never cleared, so the value checked in waitFor is still present after the
  // lock is retaken.
  return *peerSettings_;
}

void Http3ClientTransport::sendRequest(HeaderList headers) {
  // openRequest runs on the I/O thread; responses also arrive there, so the id is stored before
  // any HEADERS of the stream can be matched against it.
  quic_->post([this, headers = std::move(headers)](QuicSession&) {
    auto id = h3_->openRequest(headers);
    if (!id) {
      failRequest(id.error());
      return;
    }
    // A second call opens another stream and moves requestStream_ to it.
    requestStream_.store(*id, std::memory_order_relaxed);
  });
}

Result<Http3Response> Http3ClientTransport::waitResponse(std::stop_token stop, Deadline deadline) {
  // Interim answers never set response_, so the wait carries on past them.
  if (auto r = waitFor(stop, deadline, "response", [&] { return response_.has_value(); }); !r) return r.error();
  std::lock_guard lock(mu_);
  return *response_;
}

void Http3ClientTransport::setDataHandler(DataHandler handler) {
  // Posted so that dataHandler_ is touched only on the I/O thread.
  quic_->post([this, handler = std::move(handler)](QuicSession&) mutable { dataHandler_ = std::move(handler); });
}

void Http3ClientTransport::sendData(std::string payload) {
  quic_->post([this, payload = std::move(payload)](QuicSession&) {
    int64_t id = requestStream_.load(std::memory_order_relaxed);
    // Dropped when no request stream is open at the time the task runs.
    if (id >= 0) h3_->sendData(id, payload);
  });
}

void Http3ClientTransport::closeRequestStream() {
  // Unlike failRequest, this closes both datagram queues even if no answer has come.
  quic_->post([this](QuicSession& s) {
    int64_t id = requestStream_.load(std::memory_order_relaxed);
    if (id >= 0) s.resetStream(id, kH3RequestCancelled);
  });
  Error why("request stream closed");
  failRequest(why);
  received_.close(why);
  quic_->sendQueue().close(why);
}

std::optional<Error> Http3ClientTransport::requestStreamError() const {
  std::lock_guard lock(mu_);
  return requestError_;
}

Result<void> Http3ClientTransport::sendDatagram(std::span<const uint8_t> payload) {
  int64_t id = requestStream_.load(std::memory_order_relaxed);
  // Refused until the posted request task has stored a stream id.
  if (id < 0) return Error("no request stream");
  if (requestFailed_.load(std::memory_order_relaxed)) {
    if (auto why = requestStreamError()) return *why;
  }
  // 8 bytes hold the longest QUIC varint; example: stream 8 gives quarter id 2 in one byte, stream
  // 400 gives 100 in two bytes.
  uint8_t prefix[8];
  size_t n = connectip::writeVarint(prefix, static_cast<uint64_t>(id) / 4);
  return quic_->sendQueue().push({prefix, n}, payload);
}

size_t Http3ClientTransport::prefixSize() const {
  int64_t id = requestStream_.load(std::memory_order_relaxed);
  // Before a stream exists this assumes quarter id 0, a one-byte prefix.
  return connectip::varintSize(id < 0 ? 0 : static_cast<uint64_t>(id) / 4);
}

size_t Http3ClientTransport::maxDatagramPayload() const {
  size_t prefix = prefixSize(), max = quic_->maxDatagramPayload();
  // Example: a QUIC limit of 1200 with a one-byte prefix leaves 1199; a limit not above the prefix
  // gives 0, never an underflow.
  return max > prefix ? max - prefix : 0;
}

bool Http3ClientTransport::waitDatagramRoom(size_t n, std::stop_token stop, Deadline deadline) {
  // The prefix is added because the QUIC limit applies to the whole datagram, prefix included.
  return quic_->waitDatagramPayload(n + prefixSize(), stop, deadline);
}

}  // namespace ostrel::engine
