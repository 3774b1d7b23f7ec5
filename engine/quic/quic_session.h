// One QUIC connection's protocol state: ngtcp2 and its GnuTLS session, the
// send buffers of its streams, and its datagrams. It does no I/O and has no
// thread: its owner feeds it received packets and timer expiries and asks it
// for packets to send, always from the one thread that owns it (a client's
// I/O thread, a listener's loop). Everything the peer does reaches the
// handler from inside those calls.
//
// Outgoing datagrams come from a DatagramRing, so a pump on another thread
// can queue them; the session takes one per packet while the congestion
// window allows and drops those that can never fit.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/quic/datagram_ring.h"
#include "engine/quic/quic_config.h"
#include "engine/quic/quic_errors.h"
#include "engine/quic/quic_tls.h"
#include "engine/quic/udp_socket.h"

struct ngtcp2_conn;
struct ngtcp2_path;

namespace ostrel::engine {

class QuicSession;

// Monotonic nanoseconds, ngtcp2's clock.
using QuicTime = uint64_t;
QuicTime quicNow();

class QuicSessionHandler {
 public:
  virtual ~QuicSessionHandler() = default;
  // From the session's owner on its thread, before anything else happens.
  virtual void onStart(QuicSession& /*session*/) {}
  virtual void onHandshakeCompleted() {}
  // A stream's next bytes in order; fin marks their end. An error closes the
  // connection with the application error Error::code() and its message.
  virtual Result<void> onStreamData(int64_t streamId, std::span<const uint8_t> data, bool fin) = 0;
  // The peer reset the stream or asked us to stop sending on it.
  virtual void onStreamReset(int64_t /*streamId*/, uint64_t /*appErrorCode*/) {}
  virtual void onDatagram(std::span<const uint8_t> /*payload*/) {}
  // From the session's owner after a batch of received packets went in, so
  // that what they brought can be handed on in one go.
  virtual void onPacketsReceived() {}
  // From the session's owner, once: the connection has ended for good.
  virtual void onConnectionClosed(const Error& /*why*/) {}
};

class QuicSession {
 public:
  static Result<std::unique_ptr<QuicSession>> connect(const QuicConfig& config, const QuicTlsConfig& tls,
                                                      const SocketAddress& local, const SocketAddress& remote,
                                                      QuicSessionHandler& handler);
  // A server session for a client's first Initial packet, which the caller
  // then passes to receive(). Fails for anything but a valid Initial.
  static Result<std::unique_ptr<QuicSession>> accept(const QuicConfig& config, const QuicTlsConfig& tls,
                                                     const SocketAddress& local, const SocketAddress& remote,
                                                     std::span<const uint8_t> initial, QuicSessionHandler& handler);
  ~QuicSession();
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  // ---- driving
  void receive(std::span<const uint8_t> packet, QuicTime now);
  // Writes the next packet to send into dest; 0 when there is none now.
  size_t nextPacket(std::span<uint8_t> dest, QuicTime now);
  // After a round of nextPacket() calls whose packets went out.
  void packetsSent(QuicTime now);
  QuicTime expiry() const;
  void onExpiry(QuicTime now);

  // ---- state
  bool handshakeCompleted() const { return handshakeDone_; }
  // Nothing more will be sent or received; error() says why.
  bool closed() const { return state_ == State::Closed; }
  const std::optional<Error>& error() const { return error_; }
  // Closes with an application error; the CONNECTION_CLOSE goes out with
  // the next nextPacket() call.
  void closeApplication(uint64_t code, std::string_view reason);
  // Ends the connection at once without a CONNECTION_CLOSE.
  void abandon(Error why);
  // Closes with a transport error, such as PROTOCOL_VIOLATION (0x0a) or a
  // TLS alert (crypto error 0x100 + alert).
  void closeTransport(uint64_t code, std::string_view reason);

  // ---- streams
  Result<int64_t> openUniStream() { return openStream(false); }
  Result<int64_t> openBidiStream() { return openStream(true); }
  // Queues bytes (and the end of the stream with fin); they are kept until
  // the peer acknowledged them.
  void send(int64_t streamId, std::string bytes, bool fin = false);
  // Resets our side of a stream and asks the peer to stop sending.
  void resetStream(int64_t streamId, uint64_t appErrorCode);

  // ---- datagrams
  void setDatagramSource(DatagramRing* ring) { datagrams_ = ring; }
  // The largest datagram payload that fits one packet now; 0 before the
  // handshake or when the peer takes no datagrams.
  size_t maxDatagramPayload() const;
  // The most maxDatagramPayload() can ever reach on this connection: the
  // peer's DATAGRAM frame and UDP payload limits, and our largest packet.
  size_t datagramPayloadCeiling() const;

  // ---- liveness
  // Ack-eliciting packets are waiting for the peer's answer.
  bool awaitingAcks() const;
  // The current probe time-out.
  QuicTime probeTimeout() const;

 private:
  enum class State { Open, Closing, Closed };
  struct SendStream {
    std::deque<std::string> chunks;
    uint64_t base = 0;  // stream offset of chunks.front()[0]
    uint64_t queued = 0, written = 0;
    bool fin = false, finWritten = false, blocked = false;
    bool pending() const { return written < queued || (fin && !finWritten); }
  };

  QuicSession(const QuicConfig& config, QuicSessionHandler& handler, const SocketAddress& local,
              const SocketAddress& remote);
  Result<void> setUpTls(bool server, const QuicTlsConfig& tls);
  Result<int64_t> openStream(bool bidi);
  ngtcp2_path currentPath();
  // The largest datagram payload that a packet of this size carries.
  size_t datagramPayloadIn(size_t packet) const;

  ptrdiff_t writeStream(std::span<uint8_t> dest, QuicTime now, int64_t id, SendStream& s);
  ptrdiff_t writeDatagram(std::span<uint8_t> dest, QuicTime now, std::span<const uint8_t> datagram, bool& accepted);
  size_t writeClose(std::span<uint8_t> dest, QuicTime now);
  void failLiberr(int liberr);
  void closeTransportWith(uint64_t code, std::string_view reason, Error why);
  void onAcked(int64_t id, uint64_t upTo);

  Result<void> checkAlpn() const;
  static int verifyPeer(gnutls_session_t session);
  friend struct QuicCallbacks;

  QuicConfig config_;
  QuicSessionHandler& handler_;
  sockaddr_storage localAddr_{}, remoteAddr_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  std::unique_ptr<ngtcp2_conn, void (*)(ngtcp2_conn*)> conn_;
  GnutlsSession tls_;
  std::unique_ptr<struct QuicConnRef> ref_;
  PeerCheck peerCheck_;
  std::optional<Error> peerCheckError_;
  std::vector<std::string> alpn_;  // client: what the server must select from
  std::optional<Error> alpnError_;

  State state_ = State::Open;
  bool handshakeDone_ = false;
  std::optional<Error> error_;
  // The CONNECTION_CLOSE still to send.
  bool closeApplication_ = false;
  uint64_t closeCode_ = 0;
  std::string closeReason_;
  // An application close a handler asked for from inside a callback.
  std::optional<Error> handlerError_;

  std::map<int64_t, SendStream> streams_;
  DatagramRing* datagrams_ = nullptr;
};

}  // namespace ostrel::engine
