/*
 * Serves CONNECT-IP over HTTP/3 with nghttp3's server connection on top of the engine's QUIC
 * listener. Nghttp3Edge::start gives the listener an accept callback that builds one H3Connection
 * per QUIC peer; each registers in State::live, and the last one to accept a tunnel becomes
 * State::active, where TUN packets go. Incoming stream bytes pass through onStreamData into
 * nghttp3, whose callbacks collect header fields and call handleRequest. flush pulls outgoing
 * frames from nghttp3 into the QUIC session, rewriting SETTINGS to carry H3_DATAGRAM. Tunnel
 * packets travel as QUIC datagrams prefixed by quarter stream id and context 0. State and
 * connections are touched only on the listener's loop thread, which the destructor and fromTun
 * reach through post.
 */
#include "tests/peers/edge/edge_nghttp3.h"

#include <nghttp3/nghttp3.h>

#include <deque>
#include <map>
#include <set>

#include "common/event.h"
#include "engine/quic/quic_errors.h"
#include "tests/peers/edge/edge_packets.h"
#include "tests/peers/edge/edge_wire.h"

namespace ostrel::edge {

class H3Connection;

// The edge, the accept callback, every connection and each posted task hold this through a
// shared_ptr, so tasks still queued on the loop find it alive.
struct Nghttp3Edge::State {
  explicit State(EdgeShared s) : shared(s) {}
  EdgeShared shared;
  const EdgeOptions& options() const { return shared.options; }
  // Loop thread only.
  int accepted = 0;
  H3Connection* active = nullptr;  // where TUN packets go
  std::vector<H3Connection*> live;
};

namespace {

// TLS alert access_denied; added to the QUIC crypto error base it becomes the CRYPTO_ERROR code
// for that alert.
constexpr uint8_t kAccessDenied = 49;
constexpr uint64_t kMaxClientStreams = 100;
// Bytes of a client's unidirectional stream looked at for its SETTINGS.
constexpr size_t kSettingsLookahead = 1024;

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string text(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

Error h3Failure(int rv) {
  // The code is nghttp3's inferred HTTP/3 application error, which callers pass straight to
  // closeApplication.
  return Error(std::string("nghttp3: ") + nghttp3_strerror(rv), int(nghttp3_err_infer_quic_app_error_code(rv)));
}

}  // namespace

// One QUIC connection with its nghttp3 server session, on the listener's
// loop thread. nghttp3 frames and parses the streams; this class moves their
// bytes between nghttp3 and the QUIC session, answers the request and
// carries the tunnel's datagrams.
class H3Connection : public engine::QuicSessionHandler {
 public:
  H3Connection(engine::QuicPeer& peer, std::shared_ptr<Nghttp3Edge::State> state)
      : session_(peer.session), datagrams_(peer.datagrams), state_(std::move(state)), index_(state_->accepted++) {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = onAcked;
    cb.recv_header = onRecvHeader;
    cb.end_headers = onEndHeaders;
    cb.reset_stream = onResetStream;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.enable_connect_protocol = 1;
    // On failure h3_ stays null; onHandshakeCompleted checks it and closes with H3_INTERNAL_ERROR.
    nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
    if (h3_) nghttp3_conn_set_max_client_streams_bidi(h3_, kMaxClientStreams);
    state_->live.push_back(this);
  }
  ~H3Connection() override {
    // Clearing active keeps posted fromTun tasks from reaching a destroyed connection.
    if (state_->active == this) state_->active = nullptr;
    std::erase(state_->live, this);
    nghttp3_conn_del(h3_);
  }

  // GOAWAY: first the notice, then the last stream served; the connection's
  // close follows in a later turn, once these are on their way.
  void announceGoaway() {
    // Without a bound control stream there is nowhere to send GOAWAY.
    if (!h3_ || controlStream_ < 0) return;
    nghttp3_conn_submit_shutdown_notice(h3_);
    nghttp3_conn_shutdown(h3_);
    flush();
  }
  void close() { session_.closeApplication(NGHTTP3_H3_NO_ERROR, "edge stopping"); }

  void sendPacket(std::span<const uint8_t> packet) {
    // No packets go out before a tunnel is accepted or after its stream was reset.
    if (tunnel_ < 0 || reset_) return;
    // Under this fault packets ride as DATAGRAM capsules in the answer's body instead of QUIC
    // datagrams.
    if (fault() == Fault::DatagramCapsules) {
      queueBody(wire::datagramCapsule(packet));
      flush();
    } else if (!datagrams_.tryPush(bytesOf(prefix_), packet)) {
      return;
    }
    stat([](EdgeStats& s) { s.packetsOut++; });
  }

  // ---- QUIC
  void onHandshakeCompleted() override {
    stat([](EdgeStats& s) { s.connections++; });
    if (fault() == Fault::AccessDenied) {
      // The handshake is counted as a connection first, then refused with the access_denied crypto
      // error.
      session_.closeTransport(engine::kQuicCryptoErrorBase + kAccessDenied, "");
      return;
    }
    // nghttp3 needs its control and QPACK encoder and decoder streams bound before it writes
    // anything; the following flush emits SETTINGS.
    auto control = session_.openUniStream(), encoder = session_.openUniStream(), decoder = session_.openUniStream();
    if (!h3_ || !control || !encoder || !decoder) {
      session_.closeApplication(NGHTTP3_H3_INTERNAL_ERROR, "edge: no room for its streams");
      return;
    }
    controlStream_ = *control;
    nghttp3_conn_bind_control_stream(h3_, *control);
    nghttp3_conn_bind_qpack_streams(h3_, *encoder, *decoder);
    flush();
  }

  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override {
    // Client-initiated unidirectional stream ids end in binary 10, so SETTINGS is peeked at before
    // nghttp3 consumes the bytes.
    if ((id & 0x3) == 0x2) readPeerSettings(id, data);
    nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin);
    if (n < 0) return h3Failure(int(n));
    // Reading can make nghttp3 queue frames, such as an answer submitted from onEndHeaders, so
    // they are sent at once.
    flush();
    return {};
  }

  void onStreamReset(int64_t id, uint64_t code) override {
    if (id == tunnel_) {
      reset_ = true;
      stat([&](EdgeStats& s) { s.lastStreamReset = code; });
    }
    // A stream nghttp3 never saw is not an error; any other failure closes the connection with the
    // inferred code.
    if (int rv = nghttp3_conn_close_stream(h3_, id, code); rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      Error why = h3Failure(rv);
      session_.closeApplication(uint64_t(why.code()), why.message());
      return;
    }
    flush();
  }

  void onDatagram(std::span<const uint8_t> payload) override {
    auto qsid = wire::readVarint(payload);
    // Datagrams name their stream by quarter stream id: a tunnel on stream 8 expects 2. Others,
    // and any after a reset, are ignored.
    if (!qsid || tunnel_ < 0 || reset_ || qsid->value != uint64_t(tunnel_) / 4) return;
    auto rest = payload.subspan(qsid->size);
    auto context = wire::readVarint(rest);
    // Only context 0, IP packets, is taken; other contexts are dropped silently.
    if (!context || context->value != 0) return;
    auto packet = wire::ipPacket(rest.subspan(context->size));
    if (!packet) return;
    uint64_t seen = 0;
    stat([&](EdgeStats& s) { seen = ++s.packetsIn; });
    // seen counts across all connections through the shared stats; with resetAfter 1 the first
    // packet triggers the reset. nghttp3 stops writing before QUIC sends RESET_STREAM.
    if (fault() == Fault::ResetMidStream && seen >= uint64_t(state_->options().resetAfter)) {
      reset_ = true;
      nghttp3_conn_shutdown_stream_write(h3_, tunnel_);
      session_.resetStream(tunnel_, NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    if (state_->shared.tun) {
      (void)state_->shared.tun->write(*packet);
      return;
    }
    sendPacket(echoReply(*packet));
  }

  void onConnectionClosed(const Error& why) override {
    stat([&](EdgeStats& s) { s.lastQuicClose = why.message(); });
  }

 private:
  // user is the this given to nghttp3_conn_server_new.
  static H3Connection& self(void* user) { return *static_cast<H3Connection*>(user); }

  static int onRecvHeader(nghttp3_conn*, int64_t stream, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* user, void*) {
    // Fields gather per stream until end_headers hands them to handleRequest.
    self(user).requests_[stream].emplace_back(text(name), text(value));
    return 0;
  }
  static int onEndHeaders(nghttp3_conn*, int64_t stream, int, void* user, void*) {
    self(user).handleRequest(stream);
    return 0;
  }
  static int onResetStream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    // nghttp3 asks for a reset; the QUIC session carries it out.
    self(user).session_.resetStream(stream, code);
    return 0;
  }
  // nghttp3 keeps the body's bytes until they are acknowledged; they are
  // handed over once the QUIC session holds its own copy.
  static int onAcked(nghttp3_conn*, int64_t, uint64_t length, void* user, void*) {
    // With chunks of 10 and 5 bytes handed over, an ack of 12 pops the first and leaves acked_ at
    // 2. Only handed chunks are popped.
    auto& c = self(user);
    c.acked_ += length;
    while (c.handed_ > 0 && c.acked_ >= c.body_.front().size()) {
      c.acked_ -= c.body_.front().size();
      c.body_.pop_front();
      --c.handed_;
    }
    return 0;
  }
  static nghttp3_ssize readBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t count, uint32_t*, void* user,
                                void*) {
    auto& c = self(user);
    size_t n = 0;
    // Gives nghttp3 each queued chunk it has not had yet, up to count vectors.
    for (; n < count && c.handed_ < c.body_.size(); ++n, ++c.handed_) {
      std::string& chunk = c.body_[c.handed_];
      vec[n] = {reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()};
    }
    // WOULDBLOCK pauses the stream until queueBody resumes it. The flags are never set, so the
    // body never ends and the stream stays open for capsules.
    return n == 0 ? NGHTTP3_ERR_WOULDBLOCK : nghttp3_ssize(n);
  }

  Fault fault() const { return state_->options().fault; }
  template <class F>
  void stat(F f) {
    std::lock_guard lock(state_->shared.mu);
    f(state_->shared.stats);
  }

  // The client's SETTINGS as its control stream brings them, read by hand:
  // nghttp3 0.8 keeps the entries it does not know to itself.
  void readPeerSettings(int64_t id, std::span<const uint8_t> data) {
    // Once read or given up on, a stream's later bytes go straight to nghttp3.
    if (settingsRead_.count(id)) return;
    std::string& start = streamStarts_[id];
    // Each chunk adds at most kSettingsLookahead bytes.
    start.append(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kSettingsLookahead));
    auto settings = wire::peerSettings(start);
    // Waits for more while SETTINGS is incomplete and under the lookahead; past it the stream is
    // given up. Empty SETTINGS are not recorded.
    if (!settings && start.size() < kSettingsLookahead) return;
    if (settings && !settings->empty()) stat([&](EdgeStats& s) { s.lastClientSettings = *settings; });
    settingsRead_.insert(id);
    streamStarts_.erase(id);
  }

  void handleRequest(int64_t stream) {
    // Moving out and erasing drops the stream's entry, so a later request on it starts empty.
    Headers headers = std::move(requests_[stream]);
    requests_.erase(stream);
    auto problem = checkConnectRequest(headers, Transport::Http3);
    stat([&](EdgeStats& s) {
      s.lastRequest = headers;
      s.lastRequestError = problem.value_or("");
    });
    // With protocol-violation-twice, connections 0 and 1 are turned away and connection 2 is
    // answered; the request is still recorded first.
    int violations = fault() == Fault::ProtocolViolationTwice ? 2 : fault() == Fault::ProtocolViolationOnce ? 1 : 0;
    if (index_ < violations) {
      session_.closeTransport(engine::kQuicProtocolViolation, "edge turned the connection away");
      return;
    }
    if (problem) return respond(stream, 400, *problem);
    if (fault() == Fault::Forbidden) return respond(stream, 403, "");
    if (fault() == Fault::NoContent) return respond(stream, 204, "");
    // tunnel_ and the capsules are in place before respond, so readBody has them the first time
    // nghttp3 asks.
    tunnel_ = stream;
    std::string qsid = wire::varint(uint64_t(stream) / 4);
    // For stream 0 the prefix is the two bytes 0x00 0x00.
    prefix_ = qsid + std::string(1, '\0');  // context id of IP packets
    std::string capsules =
        wire::addressAssign(state_->options().assign) + wire::routeAdvertisement(state_->options().routes);
    if (fault() == Fault::MalformedCapsule)
      capsules += wire::capsule(wire::kCapsuleAddressAssign, std::string("\x00\x05\x0a\x00\x00\x02\x20", 7));
    if (fault() == Fault::EmptyAddressRequest) capsules += wire::capsule(wire::kCapsuleAddressRequest, "");
    queueBody(std::move(capsules));
    respond(stream, 200, "");
    // These faults send a bad datagram right after the 200 answer.
    if (fault() == Fault::MalformedDatagram) datagrams_.tryPush(bytesOf(qsid), bytesOf(std::string("\x40", 1)));
    // Its payload starts with a context id other than 0.
    if (fault() == Fault::UnknownContextDatagram) datagrams_.tryPush(bytesOf(qsid), bytesOf("\x02ignored"));
    // A quarter stream id of 2^60, encoded as an 8-byte varint, matches no stream.
    if (fault() == Fault::HugeQuarterStreamId)
      datagrams_.tryPush(bytesOf(wire::varint(uint64_t(1) << 60)), bytesOf(std::string(1, '\0')));
    stat([](EdgeStats& s) { s.tunnels++; });
    // The newest accepted tunnel takes over TUN packets.
    state_->active = this;
  }

  void respond(int64_t stream, int status, const std::string& why) {
    Headers fields{{":status", std::to_string(status)}};
    if (!why.empty()) fields.emplace_back("x-edge-error", why);
    if (status == 200) fields.emplace_back("capsule-protocol", "?1");
    if (status == 200 && fault() == Fault::FramedAnswer) fields.push_back(state_->options().answerHeader);
    std::vector<nghttp3_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    // Only a 200 answer gets a body reader; other statuses are sent without one.
    nghttp3_data_reader body{readBody};
    if (int rv = nghttp3_conn_submit_response(h3_, stream, nva.data(), nva.size(), status == 200 ? &body : nullptr);
        rv != 0) {
      Error e = h3Failure(rv);
      session_.closeApplication(uint64_t(e.code()), e.message());
      return;
    }
    flush();
  }

  void queueBody(std::string bytes) {
    body_.push_back(std::move(bytes));
    // Wakes the stream that readBody paused with WOULDBLOCK.
    if (tunnel_ >= 0) nghttp3_conn_resume_stream(h3_, tunnel_);
  }

  // Hands what nghttp3 has to send to the QUIC session, which keeps it until
  // it is acknowledged; the SETTINGS frame gains the entries nghttp3 lacks.
  void flush() {
    // At most 4096 rounds per flush.
    for (int frames = 0; frames < 4096; ++frames) {
      int64_t stream = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &stream, &fin, vec, 16);
      if (n < 0) {
        Error e = h3Failure(int(n));
        session_.closeApplication(uint64_t(e.code()), e.message());
        return;
      }
      if (stream < 0) return;
      std::string bytes;
      for (nghttp3_ssize i = 0; i < n; ++i) bytes.append(reinterpret_cast<const char*>(vec[i].base), vec[i].len);
      size_t written = bytes.size();
      // Our control stream's bytes are held back until withSettings can rebuild a complete start
      // with the extra setting; until then nothing goes out.
      if (stream == controlStream_ && !settingsSent_) {
        controlStart_ += bytes;
        bytes.clear();
        std::vector<wire::Setting> extra;
        if (fault() != Fault::NoH3Datagram) extra.emplace_back(wire::kSettingH3Datagram, 1);
        if (auto whole = wire::withSettings(controlStart_, extra)) {
          bytes = std::move(*whole);
          settingsSent_ = true;
        }
      }
      if (!bytes.empty() || fin) session_.send(stream, std::move(bytes), fin != 0);
      nghttp3_conn_add_write_offset(h3_, stream, written);
      // The QUIC session keeps its own copy, so offsets advance at once and nghttp3 reports the
      // bytes acknowledged through onAcked, freeing body chunks.
      nghttp3_conn_add_ack_offset(h3_, stream, written);
      // Nothing written and no fin means nghttp3 has nothing more for now.
      if (written == 0 && !fin) return;
    }
  }

  engine::QuicSession& session_;
  engine::DatagramRing& datagrams_;
  std::shared_ptr<Nghttp3Edge::State> state_;
  int index_;
  nghttp3_conn* h3_ = nullptr;
  int64_t controlStream_ = -1;
  std::string controlStart_;  // our control stream's bytes until SETTINGS is whole
  bool settingsSent_ = false;
  std::map<int64_t, std::string> streamStarts_;  // the client's streams until their SETTINGS were read
  std::set<int64_t> settingsRead_;
  std::map<int64_t, Headers> requests_;  // header fields as they arrive
  int64_t tunnel_ = -1;
  bool reset_ = false;
  std::string prefix_;  // quarter stream id and context id of the tunnel's datagrams
  std::deque<std::string> body_;  // the answer's body: handed to nghttp3, not yet acknowledged, then queued
  size_t handed_ = 0;
  uint64_t acked_ = 0;  // bytes of body_.front() acknowledged
};

Result<std::unique_ptr<Nghttp3Edge>> Nghttp3Edge::start(EdgeShared shared, const std::string& host, uint16_t port,
                                                        gnutls_certificate_credentials_t credentials) {
  std::unique_ptr<Nghttp3Edge> edge(new Nghttp3Edge());
  edge->state_ = std::make_shared<State>(shared);
  // The lambda holds State through a shared_ptr, so connections keep it alive after the edge is
  // gone.
  auto accept = [state = edge->state_](engine::QuicPeer& peer) -> std::unique_ptr<engine::QuicSessionHandler> {
    return std::make_unique<H3Connection>(peer, state);
  };
  auto listener = listenQuic(shared, host, port, credentials, accept);
  if (!listener) return listener.error();
  edge->listener_ = std::move(listener.value());
  return edge;
}

Nghttp3Edge::~Nghttp3Edge() {
  auto closed = std::make_shared<OneShot>();
  engine::QuicListener* listener = listener_.get();
  // The second task is posted from inside the first, so it runs in a later turn after the GOAWAY
  // frames are handed off; then every connection closes.
  listener->post([listener, state = state_, closed] {
    for (H3Connection* c : state->live) c->announceGoaway();
    listener->post([state, closed] {
      for (H3Connection* c : state->live) c->close();
      closed->signal();
    });
  });
  // The wait is bounded to one second; the listener is destroyed either way.
  closed->waitFor(std::chrono::seconds(1));
  listener_.reset();
}

void Nghttp3Edge::fromTun(std::span<const uint8_t> packet) {
  // The packet is copied because the span need not outlive this call; active is read only on the
  // loop thread.
  listener_->post([state = state_, p = Bytes(packet.begin(), packet.end())] {
    if (state->active) state->active->sendPacket(p);
  });
}

}  // namespace ostrel::edge
