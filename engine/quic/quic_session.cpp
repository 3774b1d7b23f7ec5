/*
 * Wraps one ngtcp2 connection and its GnuTLS session for a single caller: receive feeds datagrams
 * in, nextPacket fills buffers with outgoing packets, expiry and onExpiry run timers, and send,
 * openStream and the datagram source queue data. QuicCallbacks turns ngtcp2 callbacks into calls
 * on the session and its QuicSessionHandler, finding the session through user_data. The state goes
 * from Open to Closing, where a close is owed and the next nextPacket writes it, and then to
 * Closed. error_ keeps the first reason given. Stream bytes stay queued in chunks until
 * acknowledged, since ngtcp2 may send them again.
 */
#include "engine/quic/quic_session.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "common/text.h"
#include "engine/connectip/varint.h"

// Exported by libngtcp2 0.12 but declared in its public header only from
// 0.13 on: the UDP payload size ngtcp2 uses on the current path, which
// path-MTU discovery raises from 1200.
extern "C" size_t ngtcp2_conn_get_path_max_tx_udp_payload_size(ngtcp2_conn* conn);

namespace ostrel::engine {

// Kept on the heap so the address handed to the TLS session stays fixed; user_data points back at
// the session.
struct QuicConnRef {
  ngtcp2_crypto_conn_ref ref;
};

namespace {

// Receive windows of 256 KiB per stream and 1 MiB per connection; recvStreamData hands each byte
// back once the handler has taken it.
constexpr size_t kStreamWindow = 256 << 10;
constexpr size_t kConnectionWindow = 1 << 20;
constexpr uint64_t kMaxPeerStreams = 100;
// The AEAD tag size; with the longest packet number it bounds a short-header packet's overhead in
// datagramPayloadIn.
constexpr size_t kAeadOverhead = 16;
constexpr size_t kMaxPacketNumberLength = 4;
constexpr uint8_t kNoApplicationProtocolAlert = 120;

void randomBytes(uint8_t* data, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, data, len); }

// len must fit cid.data, at most NGTCP2_MAX_CIDLEN bytes.
ngtcp2_cid randomCid(size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  randomBytes(cid.data, len);
  return cid;
}


}  // namespace

// Monotonic nanoseconds, the unit of ngtcp2 timestamps; every call into ngtcp2 must use this
// clock.
QuicTime quicNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<QuicTime>(t.tv_sec) * NGTCP2_SECONDS + static_cast<QuicTime>(t.tv_nsec);
}

// ngtcp2's callbacks, forwarding to the session that user_data points to.
struct QuicCallbacks {
  static QuicSession& self(void* user) { return *static_cast<QuicSession*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data).conn_.get(); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  // A new cid gets a token that comes from the secret whenever one is set, which is the same
  // derivation QuicListener::sendStatelessReset uses on the dcid, so its resets match.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    *cid = randomCid(len);
    return resetToken(self(user).config_, *cid, token);
  }

  // Without a secret the token is random, so no reset can later be built for it; with one it is
  // fixed by the cid alone.
  static int resetToken(const QuicConfig& c, const ngtcp2_cid& cid, uint8_t* token) {
    if (c.statelessResetSecret.empty()) {
      randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    }
    return ngtcp2_crypto_generate_stateless_reset_token(token, c.statelessResetSecret.data(),
                                                        c.statelessResetSecret.size(), &cid) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // A failed ALPN check is stored and returned as a callback failure, which receive turns into a
  // close with the no_application_protocol alert. handshakeDone_ is set before the handler hears,
  // and it is what lets nextPacket send datagrams.
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto& s = self(user);
    if (auto r = s.checkAlpn(); !r) {
      s.alpnError_ = r.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    s.handshakeDone_ = true;
    s.handler_.onHandshakeCompleted();
    return 0;
  }

  // A handler error is stored for receive to close with. Both windows are widened by len only
  // after the handler has taken the data, so flow control reopens by exactly what was consumed.
  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
    auto& s = self(user);
    auto r = s.handler_.onStreamData(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (!r) {
      s.handlerError_ = r.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }

  // offset + len is the new acknowledged end; offset 1000 and len 500 frees chunks ending at or
  // before 1500.
  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    self(user).onAcked(id, offset + len);
    return 0;
  }

  // For a peer-opened stream, one more stream of the same kind is granted, so the peer can keep up
  // to kMaxPeerStreams open at once.
  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto& s = self(user);
    s.streams_.erase(id);
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    self(user).handler_.onStreamReset(id, code);
    return 0;
  }

  // STOP_SENDING reaches the handler the same way as a reset.
  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    self(user).handler_.onStreamReset(id, code);
    return 0;
  }

  // Clearing blocked makes nextPacket try this stream again.
  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto& s = self(user);
    if (auto it = s.streams_.find(id); it != s.streams_.end()) it->second.blocked = false;
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    self(user).handler_.onDatagram({data, len});
    return 0;
  }

  // Only fills error_ if it is empty; the close handling in receive also fills it only when empty,
  // so this reason survives.
  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    auto& s = self(user);
    if (!s.error_) s.error_ = Error("received a stateless reset", kQuicStatelessReset);
    return 0;
  }

  // Server and client differ only in their initial-packet hooks; the crypto work is done by
  // ngtcp2_crypto's own callbacks.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = stopSending;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.recv_datagram = recvDatagram;
    cb.recv_stateless_reset = statelessReset;
    return cb;
  }

  // initial_ts comes from quicNow, the clock every later call uses. With initialPacketSize set,
  // ngtcp2 may build packets up to max_tx_udp_payload_size instead of shaping them down. The
  // config counts are passed as ngtcp2 durations, which are nanoseconds.
  static ngtcp2_settings settings(const QuicConfig& c) {
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = quicNow();
    st.max_tx_udp_payload_size = c.maxSendUdpPayload();
    if (c.initialPacketSize != 0) st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = c.disablePathMTUDiscovery ? 1 : 0;
    st.handshake_timeout = static_cast<ngtcp2_duration>(c.handshakeTimeout.count());
    return st;
  }

  static ngtcp2_transport_params params(const QuicConfig& c, bool server) {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = kConnectionWindow;
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    // HTTP/3 servers open no request streams.
    p.initial_max_streams_bidi = server ? kMaxPeerStreams : 0;
    p.initial_max_streams_uni = kMaxPeerStreams;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(c.maxIdleTimeout.count());
    p.max_udp_payload_size = kQuicMaxRecvUdpPayload;
    // Zero advertises no DATAGRAM support.
    p.max_datagram_frame_size = c.enableDatagrams ? c.maxDatagramFrameSize : 0;
    return p;
  }
};

// conn_ starts empty with ngtcp2_conn_del as its deleter, and connect or accept fill it. The
// addresses are copied in because ngtcp2_path only points at them.
QuicSession::QuicSession(const QuicConfig& config, QuicSessionHandler& handler, const SocketAddress& local,
                         const SocketAddress& remote)
    : config_(config), handler_(handler), conn_(nullptr, ngtcp2_conn_del), ref_(std::make_unique<QuicConnRef>()) {
  localLen_ = local.toSockaddr(localAddr_);
  remoteLen_ = remote.toSockaddr(remoteAddr_);
  ref_->ref.get_conn = QuicCallbacks::getConn;
  ref_->ref.user_data = this;
}

// The path points into the session's own address storage and must not outlive it.
ngtcp2_path QuicSession::currentPath() {
  return {{reinterpret_cast<sockaddr*>(&localAddr_), localLen_}, {reinterpret_cast<sockaddr*>(&remoteAddr_), remoteLen_},
          nullptr};
}

QuicSession::~QuicSession() {
  // The TLS session refers to the connection's keys; drop the connection last.
  tls_.reset();
}

// conn_ must already exist, since the TLS handle is attached to it. Only a client records the
// offered ALPN list, which makes checkAlpn pass on a server.
Result<void> QuicSession::setUpTls(bool server, const QuicTlsConfig& tls) {
  auto session = newQuicTlsSession(server, tls, &ref_->ref, &QuicSession::verifyPeer);
  if (!session) return session.error();
  tls_ = std::move(session.value());
  peerCheck_ = tls.verifyPeer;
  if (!server) alpn_ = tls.alpn;
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  if (config_.keepAlivePeriod.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), static_cast<ngtcp2_duration>(config_.keepAlivePeriod.count()));
  return {};
}

Result<std::unique_ptr<QuicSession>> QuicSession::connect(const QuicConfig& config, const QuicTlsConfig& tls,
                                                          const SocketAddress& local, const SocketAddress& remote,
                                                          QuicSessionHandler& handler) {
  // A client without a peer check is refused before anything is built.
  if (!tls.verifyPeer) return Error("tls: a client needs a peer check");
  std::unique_ptr<QuicSession> s(new QuicSession(config, handler, local, remote));
  ngtcp2_cid dcid = randomCid(18), scid = randomCid(17);
  ngtcp2_path path = s->currentPath();
  ngtcp2_callbacks cb = QuicCallbacks::table(false);
  ngtcp2_settings st = QuicCallbacks::settings(config);
  ngtcp2_transport_params tp = QuicCallbacks::params(config, false);
  ngtcp2_conn* conn = nullptr;
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, s.get());
      rv != 0)
    return Error(std::string("quic: ") + ngtcp2_strerror(rv));
  s->conn_.reset(conn);
  if (auto r = s->setUpTls(false, tls); !r) return r.error();
  return s;
}

// ngtcp2_accept checks that the packet can open a connection and decodes its header. The client's
// dcid goes back as original_dcid. When a secret is set, the server's cid gets a token that
// matches what sendStatelessReset derives.
Result<std::unique_ptr<QuicSession>> QuicSession::accept(const QuicConfig& config, const QuicTlsConfig& tls,
                                                         const SocketAddress& local, const SocketAddress& remote,
                                                         std::span<const uint8_t> initial, QuicSessionHandler& handler) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return Error("quic: not an initial packet");
  std::unique_ptr<QuicSession> s(new QuicSession(config, handler, local, remote));
  ngtcp2_cid scid = randomCid(kQuicServerCidLength);
  ngtcp2_path path = s->currentPath();
  ngtcp2_callbacks cb = QuicCallbacks::table(true);
  ngtcp2_settings st = QuicCallbacks::settings(config);
  ngtcp2_transport_params tp = QuicCallbacks::params(config, true);
  tp.original_dcid = hd.dcid;
  if (!config.statelessResetSecret.empty()) {
    tp.stateless_reset_token_present = 1;
    if (QuicCallbacks::resetToken(config, scid, tp.stateless_reset_token) != 0)
      return Error("quic: cannot derive a stateless reset token");
  }
  ngtcp2_conn* conn = nullptr;
  // The client's scid becomes our destination, and the connection keeps the version the client
  // used.
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr, s.get());
      rv != 0)
    return Error(std::string("quic: ") + ngtcp2_strerror(rv));
  s->conn_.reset(conn);
  if (auto r = s->setUpTls(true, tls); !r) return r.error();
  return s;
}

// GnuTLS 3.7 does not hold a client to GNUTLS_ALPN_MANDATORY: a server that
// selects no protocol completes the handshake. QUIC requires one (RFC 9001
// section 8.1), and only the one we offered is spoken on this connection.
Result<void> QuicSession::checkAlpn() const {
  // Empty on a server and when nothing was offered, so the check passes.
  if (alpn_.empty()) return {};
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) < 0 || selected.size == 0)
    return Error("server did not select an application protocol");
  std::string protocol(reinterpret_cast<const char*>(selected.data), selected.size);
  // Any selection outside the offered list fails, even one GnuTLS accepted.
  if (std::find(alpn_.begin(), alpn_.end(), protocol) == alpn_.end())
    return Error("server selected the unoffered application protocol " + goQuote(protocol));
  return {};
}

// The GnuTLS session pointer is the conn_ref, whose user_data is the session. A failed check's
// error is kept so receive can report it and take an alert from its code; -1 aborts the handshake.
int QuicSession::verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& s = *static_cast<QuicSession*>(ref->user_data);
  if (!s.peerCheck_) return 0;
  Result<void> r = s.peerCheck_(session);
  if (r) return 0;
  s.peerCheckError_ = r.error();
  return -1;
}

// Only an Open session reads. Draining records the peer's close and ends at once. A dropped
// connection and version negotiation are abandoned without a close. Crypto, callback and other
// failures schedule our own CONNECTION_CLOSE.
void QuicSession::receive(std::span<const uint8_t> packet, QuicTime now) {
  if (state_ != State::Open) return;
  ngtcp2_path path = currentPath();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(), now);
  // Any packet may have raised the peer's flow-control limits.
  for (auto& [id, s] : streams_) s.blocked = false;
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (!error_) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_.get(), &cc);
        auto kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseKind::Application
                                                                                    : CloseKind::Transport;
        // A null reason pointer reads as empty whatever reasonlen says.
        std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
        error_ = closeError(kind, cc.error_code, reason, true);
      }
      state_ = State::Closed;
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      abandon(Error("quic: connection dropped"));
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      abandon(Error("no compatible QUIC version found", kQuicVersionMismatch));
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      if (alert == 0) alert = 80;  // internal error
      uint64_t code = NGTCP2_CRYPTO_ERROR | alert;
      std::string detail = peerCheckError_ ? peerCheckError_->message() : "";
      // A peer-check code from kPeerRejectedAlertBase to base + 255 names the alert to send; base
      // + 42 sends NGTCP2_CRYPTO_ERROR | 42.
      if (peerCheckError_ && peerCheckError_->code() >= kPeerRejectedAlertBase &&
          peerCheckError_->code() < kPeerRejectedAlertBase + 256) {
        code = NGTCP2_CRYPTO_ERROR | static_cast<uint64_t>(peerCheckError_->code() - kPeerRejectedAlertBase);
      }
      // The reason on the wire stays empty; the detail goes only into the local error.
      closeTransportWith(code, "", closeError(CloseKind::Transport, code, detail, false));
      return;
    }
    // Callback failures are told apart by which error a callback stored, the ALPN error first.
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (alpnError_) {
        uint64_t code = NGTCP2_CRYPTO_ERROR | kNoApplicationProtocolAlert;
        closeTransportWith(code, "", closeError(CloseKind::Transport, code, alpnError_->message(), false));
        return;
      }
      if (handlerError_) {
        // The handler's error code goes out as the application error code.
        closeApplication(static_cast<uint64_t>(handlerError_->code()), handlerError_->message());
        return;
      }
      failLiberr(rv);
      return;
    default:
      failLiberr(rv);
  }
}

// Uses the transport code ngtcp2 assigns to a library error and sends no reason phrase.
void QuicSession::failLiberr(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  closeTransportWith(cc.error_code, "", closeError(CloseKind::Transport, cc.error_code, ngtcp2_strerror(liberr), false));
}

// Only the first close counts: a Closing or Closed session ignores later calls.
void QuicSession::closeTransportWith(uint64_t code, std::string_view reason, Error why) {
  if (state_ != State::Open) return;
  closeApplication_ = false;
  closeCode_ = code;
  closeReason_ = reason;
  if (!error_) error_ = std::move(why);
  state_ = State::Closing;
}

void QuicSession::closeApplication(uint64_t code, std::string_view reason) {
  if (state_ != State::Open) return;
  closeApplication_ = true;
  closeCode_ = code;
  closeReason_ = reason;
  if (!error_) error_ = closeError(CloseKind::Application, code, reason, false);
  state_ = State::Closing;
}

void QuicSession::closeTransport(uint64_t code, std::string_view reason) {
  closeTransportWith(code, reason, closeError(CloseKind::Transport, code, reason, false));
}

// Goes straight to Closed, so nextPacket never writes a CONNECTION_CLOSE.
void QuicSession::abandon(Error why) {
  if (!error_) error_ = std::move(why);
  state_ = State::Closed;
}

size_t QuicSession::writeClose(std::span<uint8_t> dest, QuicTime now) {
  // Set before writing, so the close is attempted once even when the write fails and 0 comes back.
  state_ = State::Closed;
  ngtcp2_connection_close_error cc;
  auto* reason = reinterpret_cast<const uint8_t*>(closeReason_.data());
  if (closeApplication_)
    ngtcp2_connection_close_error_set_application_error(&cc, closeCode_, reason, closeReason_.size());
  else
    ngtcp2_connection_close_error_set_transport_error(&cc, closeCode_, reason, closeReason_.size());
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_.get(), nullptr, &pi, dest.data(), dest.size(), &cc, now);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Offers only bytes past s.written, in up to 8 vectors. With base 0, chunks of 100 and 50, and
// written 120, the first chunk is skipped and the second gives 30 bytes from its 20th byte on.
ptrdiff_t QuicSession::writeStream(std::span<uint8_t> dest, QuicTime now, int64_t id, SendStream& s) {
  std::array<ngtcp2_vec, 8> vecs;
  size_t nv = 0, len = 0;
  uint64_t offset = s.base;
  for (auto& chunk : s.chunks) {
    uint64_t end = offset + chunk.size();
    if (end > s.written) {
      if (nv == vecs.size()) break;
      size_t skip = s.written > offset ? static_cast<size_t>(s.written - offset) : 0;
      vecs[nv++] = {reinterpret_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      len += chunk.size() - skip;
    }
    offset = end;
  }
  // FIN goes with this call only when it offers everything queued, and it counts as written only
  // if ngtcp2 took all of it.
  bool all = s.written + len == s.queued;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (s.fin && all ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
  ngtcp2_ssize accepted = -1;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_.get(), nullptr, &pi, dest.data(), dest.size(), &accepted, flags, id,
                                             vecs.data(), nv, now);
  if (accepted >= 0) {
    s.written += static_cast<uint64_t>(accepted);
    if (s.fin && all && static_cast<size_t>(accepted) == len) s.finWritten = true;
  }
  return n;
}

// accepted reports whether the datagram went into the packet; the return value is the packet
// length or an ngtcp2 error.
ptrdiff_t QuicSession::writeDatagram(std::span<uint8_t> dest, QuicTime now, std::span<const uint8_t> datagram,
                                     bool& accepted) {
  ngtcp2_vec v{const_cast<uint8_t*>(datagram.data()), datagram.size()};
  int acc = 0;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_.get(), nullptr, &pi, dest.data(), dest.size(), &acc,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
  accepted = acc != 0;
  return n;
}

// Returns the length of at most one packet in dest, or 0 when there is nothing to send. The loop
// calls it until 0 and then calls packetsSent.
size_t QuicSession::nextPacket(std::span<uint8_t> dest, QuicTime now) {
  if (state_ == State::Closed) return 0;
  if (state_ == State::Closing) return writeClose(dest, now);
  // Stream data first, then datagrams; once the congestion window refuses
  // either, one more call without data still sends what ngtcp2 owes (ACKs).
  // Between calls that build one packet no other ngtcp2 call is allowed, so
  // the datagram limit is read once.
  const size_t maxDatagram = handshakeDone_ && datagrams_ ? maxDatagramPayload() : 0;
  for (bool congested = false; !congested;) {
    auto stream = std::find_if(streams_.begin(), streams_.end(),
                               [](const auto& e) { return e.second.pending() && !e.second.blocked; });
    if (stream != streams_.end()) {
      ptrdiff_t n = writeStream(dest, now, stream->first, stream->second);
      // The packet still has room, so the loop adds the next stream or datagram to it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream waits until extendMaxStreamData or the next received packet clears the flag.
        stream->second.blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // A stream ngtcp2 no longer writes loses its queue.
        streams_.erase(stream);
        continue;
      }
      if (n < 0) {
        failLiberr(static_cast<int>(n));
        return writeClose(dest, now);
      }
      if (n > 0) return static_cast<size_t>(n);
      // Zero bytes means the congestion window allowed nothing; data stops, but ACKs still get
      // their call below.
      congested = true;
      continue;
    }
    auto d = handshakeDone_ && datagrams_ ? datagrams_->front() : std::nullopt;
    if (!d) break;
    if (d->size() > maxDatagram) {
      datagrams_->pop();  // can never fit; the sender was told the limit
      continue;
    }
    bool accepted = false;
    ptrdiff_t n = writeDatagram(dest, now, *d, accepted);
    // A datagram ngtcp2 rejects as an invalid argument is dropped, not retried, so it cannot stall
    // the queue.
    if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_->pop();
    if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
    if (n < 0) {
      failLiberr(static_cast<int>(n));
      return writeClose(dest, now);
    }
    if (n > 0) return static_cast<size_t>(n);
    // Zero bytes with the datagram not taken is congestion; a taken one lets the loop go on.
    congested = !accepted;
  }
  ngtcp2_pkt_info pi{};
  // Stream id -1 with no data writes only what ngtcp2 owes, such as ACKs and control frames.
  ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_.get(), nullptr, &pi, dest.data(), dest.size(), nullptr, 0, -1, nullptr, 0, now);
  if (n < 0) {
    failLiberr(static_cast<int>(n));
    return writeClose(dest, now);
  }
  return static_cast<size_t>(n);
}

// Called after a batch went out, so ngtcp2 paces from the real send time.
void QuicSession::packetsSent(QuicTime now) {
  if (state_ == State::Open) ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

// A Closing session reports 0, already due, so the loop does not wait and nextPacket writes the
// close; a Closed one never expires.
QuicTime QuicSession::expiry() const {
  if (state_ != State::Open) return state_ == State::Closing ? 0 : UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_.get());
}

// Idle and handshake time-outs abandon without a close packet; any other failure schedules a
// transport close.
void QuicSession::onExpiry(QuicTime now) {
  if (state_ != State::Open) return;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    abandon(Error("timeout: no recent network activity", kQuicTimeout));
  else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    abandon(Error("timeout: handshake did not complete in time", kQuicTimeout));
  else
    failLiberr(rv);
}

Result<int64_t> QuicSession::openStream(bool bidi) {
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
  if (rv != 0) return Error(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  // Creates an empty queue for the new id, so send and nextPacket find the stream.
  streams_[id];
  return id;
}

// Creates the stream's entry if needed. Once fin is queued, further sends are ignored. Empty bytes
// with fin only mark the end, and queued counts every byte ever queued.
void QuicSession::send(int64_t streamId, std::string bytes, bool fin) {
  if (state_ != State::Open) return;
  auto& s = streams_[streamId];
  if (s.fin) return;
  s.queued += bytes.size();
  if (!bytes.empty()) s.chunks.push_back(std::move(bytes));
  s.fin = fin;
}

void QuicSession::resetStream(int64_t streamId, uint64_t appErrorCode) {
  if (state_ != State::Open) return;
  // The queue goes first, so nextPacket never writes this stream again; ngtcp2 sends the reset.
  streams_.erase(streamId);
  ngtcp2_conn_shutdown_stream(conn_.get(), streamId, appErrorCode);
}

// Frees whole chunks only: a partly acknowledged chunk stays until its last byte is acked, and
// base moves by each freed chunk's size.
void QuicSession::onAcked(int64_t id, uint64_t upTo) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= upTo) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
  }
}

// Uses the current path's payload size, which path-MTU discovery may raise; datagramPayloadCeiling
// uses the most both ends allow.
size_t QuicSession::maxDatagramPayload() const {
  return datagramPayloadIn(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()));
}

size_t QuicSession::datagramPayloadCeiling() const {
  size_t packet = config_.maxSendUdpPayload();
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get()))
    packet = std::min<uint64_t>(packet, remote->max_udp_payload_size);
  return datagramPayloadIn(packet);
}

// 0 before the handshake, after Open, or when the peer takes no DATAGRAM frames. For a 1200-byte
// packet with an 8-byte dcid, header is 29 and frame is 1 + 2 = 3, so byPacket is 1168. A peer
// limit of 65535 leaves 65530, and the result is 1168.
size_t QuicSession::datagramPayloadIn(size_t packet) const {
  if (!handshakeDone_ || state_ != State::Open) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // A short-header packet with the longest packet number, and a DATAGRAM
  // frame with its length.
  size_t header = 1 + ngtcp2_conn_get_dcid(conn_.get())->datalen + kMaxPacketNumberLength + kAeadOverhead;
  size_t frame = 1 + connectip::varintSize(packet);
  size_t byPacket = packet > header + frame ? packet - header - frame : 0;
  uint64_t maxFrame = remote->max_datagram_frame_size;
  size_t frameOverhead = 1 + connectip::varintSize(maxFrame);
  size_t byFrame = maxFrame > frameOverhead ? static_cast<size_t>(maxFrame - frameOverhead) : 0;
  return std::min(byPacket, byFrame);
}

// True while ngtcp2 counts sent bytes not yet acknowledged or declared lost.
bool QuicSession::awaitingAcks() const {
  if (state_ != State::Open) return false;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return stat.bytes_in_flight > 0;
}

// ngtcp2's current probe timeout, in nanoseconds.
QuicTime QuicSession::probeTimeout() const { return ngtcp2_conn_get_pto(conn_.get()); }

}  // namespace ostrel::engine
