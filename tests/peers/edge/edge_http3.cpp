/*
 * Serves the HTTP/3 side of the test edge on the engine's own QUIC and HTTP/3 code. A QUIC
 * listener that requires a client certificate creates one Connection per accepted peer; each
 * Connection answers the extended CONNECT request, sends the address and route capsules on the
 * request stream and exchanges IP packets as HTTP datagrams. The State is shared by the Http3Edge,
 * the accept callback and every Connection, and only the listener's loop thread touches it, except
 * for the TUN queue and its drain flag. TUN packets are pushed into a ring on the reader's thread
 * and sent by a drain posted to the loop, to the connection that opened the latest tunnel.
 */
#include "tests/peers/edge/edge_http3.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <atomic>

#include "common/event.h"
#include "engine/config/keys.h"
#include "engine/connectip/capsule.h"
#include "engine/connectip/context_id.h"
#include "engine/connectip/packet.h"
#include "engine/connectip/varint.h"
#include "engine/http3/http3_connection.h"
#include "engine/quic/quic_errors.h"

namespace ostrel::edge {

namespace cip = engine::connectip;
using namespace engine;

class Connection;

struct Http3Edge::State {
  explicit State(EdgeShared s) : shared(s) {}
  EdgeShared shared;
  const EdgeOptions& options() const { return shared.options; }
  // Loop thread only.
  int accepted = 0;
  Connection* active = nullptr;  // where TUN packets go
  // Lists the connections alive now, so the destructor can close each of them.
  std::vector<Connection*> live;
  // From the TUN reader to the loop thread; one drain is posted at a time.
  DatagramRing fromTun{2048, 2048};
  std::atomic<bool> drainPosted{false};
  void drainFromTun();
};

namespace {

// Holds the access_denied alert number, which is added to the QUIC crypto error base or to the
// peer-rejected alert base to signal that alert.
constexpr uint8_t kAccessDenied = 49;

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Records the client certificate's key; any certificate with a key passes,
// unless the edge refuses every client in the handshake.
Result<void> checkClient(const EdgeShared& shared, gnutls_session_t session) {
  // Only the first certificate is read. The key is recorded before the AccessDeniedInHandshake
  // refusal, so tests can see which key was turned away.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return Error("tls: client sent no certificate");
  gnutls_pubkey_t raw = nullptr;
  gnutls_pubkey_init(&raw);
  EcPublicKey key(raw);
  if (gnutls_pubkey_import_x509_raw(raw, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0)
    return Error("tls: malformed client certificate");
  {
    std::lock_guard lock(shared.mu);
    shared.stats.lastClientKey = key.spki().valueOr({});
  }
  if (shared.options.fault == Fault::AccessDeniedInHandshake)
    return Error("client not enrolled", kPeerRejectedAlertBase + kAccessDenied);
  return {};
}

// The edge's stateless reset secret, from its key: the same for every edge
// started with that key, and no key material itself.
Result<std::vector<uint8_t>> resetSecret(const EcPrivateKey& key) {
  // Hashes a fixed label followed by the key's SEC1 DER with SHA-256 to give the 32-byte secret.
  auto der = key.sec1();
  if (!der) return der.error();
  std::string input = "ostrel edge stateless reset";
  input.append(der->begin(), der->end());
  std::vector<uint8_t> secret(32);
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), secret.data()) < 0)
    return Error("edge: stateless reset secret: hash failed");
  return secret;
}

}  // namespace

// One exists per QUIC connection on the loop thread. The QUIC session calls the overrides below,
// and Http3Connection calls back through Owner.
class Connection : public QuicSessionHandler, public Http3Connection::Owner {
 public:
  // index_ takes the current count and then advances it, so the first connection gets 0.
  // H3_DATAGRAM is announced unless NoH3Datagram is set, and extended CONNECT always; the HTTP/3
  // connection acts as the server side.
  Connection(QuicPeer& peer, std::shared_ptr<Http3Edge::State> state)
      : session_(peer.session), datagrams_(peer.datagrams), state_(std::move(state)), index_(state_->accepted++) {
    Http3Settings settings;
    if (fault() != Fault::NoH3Datagram) settings.entries.emplace_back(kH3SettingH3Datagram, 1);
    settings.entries.emplace_back(kH3SettingEnableConnectProtocol, 1);
    h3_ = std::make_unique<Http3Connection>(session_, true, std::move(settings), *this);
    state_->live.push_back(this);
  }
  // Unregisters the connection so the drain and the shutdown never reach it once it is destroyed.
  ~Connection() override {
    if (state_->active == this) state_->active = nullptr;
    std::erase(state_->live, this);
  }

  void goAway() { session_.closeApplication(kH3NoError, "edge stopping"); }

  void sendPacket(std::span<const uint8_t> packet) {
    if (tunnel_ < 0 || reset_) return;
    // When the datagram ring is full the packet is dropped and not counted.
    if (datagrams_.tryPush(bytesOf(prefix_), packet)) stat([](EdgeStats& s) { s.packetsOut++; });
  }

  // ---- QUIC
  void onHandshakeCompleted() override {
    stat([](EdgeStats& s) { s.connections++; });
    // The connection is counted first. AccessDenied then closes it with a crypto error carrying
    // the alert instead of starting HTTP/3.
    if (fault() == Fault::AccessDenied) {
      session_.closeTransport(kQuicCryptoErrorBase + kAccessDenied, "");
      return;
    }
    (void)h3_->start();
  }
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override {
    return h3_->onStreamData(id, data, fin);
  }
  void onStreamReset(int64_t id, uint64_t code) override { h3_->onStreamReset(id, code); }
  // TUN writes in onDatagram are batched, and this one flush after each batch of received packets
  // pushes them out.
  void onPacketsReceived() override {
    if (state_->shared.tun) state_->shared.tun->flush();
  }
  void onConnectionClosed(const Error& why) override {
    stat([&](EdgeStats& s) { s.lastQuicClose = why.message(); });
  }
  void onDatagram(std::span<const uint8_t> payload) override {
    // Every datagram starts with the quarter stream id: a tunnel on stream 4 expects 1, and one on
    // stream 0 expects 0. Datagrams for another stream, before a tunnel or after a reset are
    // dropped, and so are other context ids and invalid packets.
    auto qsid = cip::readVarint(payload);
    if (tunnel_ < 0 || reset_ || !qsid || qsid->value != static_cast<uint64_t>(tunnel_) / 4) return;
    auto split = cip::splitContextId(payload.subspan(qsid->size));
    if (!split || split->contextId != cip::kIpPacketContextId) return;
    auto packet = cip::checkPacket(split->payload);
    if (!packet) return;
    uint64_t seen = 0;
    stat([&](EdgeStats& s) { seen = ++s.packetsIn; });
    // With resetAfter 1, the first valid packet resets the stream with H3_INTERNAL_ERROR and is
    // not echoed.
    if (fault() == Fault::ResetMidStream && seen >= static_cast<uint64_t>(state_->options().resetAfter)) {
      reset_ = true;
      session_.resetStream(tunnel_, kH3InternalError);
      return;
    }
    if (state_->shared.tun) {
      (void)state_->shared.tun->write(*packet, true);  // the writer wakes once per batch
      return;
    }
    Bytes reply = echoReply(*packet);
    sendPacket(reply);
  }

  // ---- HTTP/3
  Result<void> onHeaders(int64_t stream, HeaderList headers) override {
    auto problem = checkConnectRequest(headers, Transport::Http3);
    stat([&](EdgeStats& s) {
      s.lastRequest = headers;
      s.lastRequestError = problem.value_or("");
    });
    // Connections whose index is below the fault's count are closed with PROTOCOL_VIOLATION: under
    // ProtocolViolationTwice, connections 0 and 1 are closed and connection 2 is answered.
    int violations = fault() == Fault::ProtocolViolationTwice ? 2 : fault() == Fault::ProtocolViolationOnce ? 1 : 0;
    if (index_ < violations) {
      session_.closeTransport(kQuicProtocolViolation, "edge turned the connection away");
      return {};
    }
    if (problem) return respond(stream, 400, *problem);
    if (fault() == Fault::Forbidden) return respond(stream, 403, "");
    if (fault() == Fault::NoContent) return respond(stream, 204, "");
    // The tunnel is set up only after the 200 headers have been sent; a send error is returned
    // unchanged.
    if (auto r = respond(stream, 200, ""); !r) return r;
    tunnel_ = stream;
    prefix_.clear();
    // The prefix is the stream id divided by 4, as a varint, followed by the context id byte, and
    // every echo reuses it.
    appendVarint(prefix_, static_cast<uint64_t>(stream) / 4);
    prefix_.push_back(0);  // context id of IP packets
    Bytes capsules;
    cip::appendAddressCapsule(capsules, cip::kAddressAssignCapsule, state_->options().assign);
    cip::appendRouteAdvertisement(capsules, state_->options().routes);
    if (fault() == Fault::MalformedCapsule)
      cip::appendCapsule(capsules, cip::kAddressAssignCapsule, Bytes{0x00, 0x05, 10, 0, 0, 2, 32});
    h3_->sendData(stream, text(capsules));
    // Dropping the last byte leaves only the quarter stream id, for the faults that send their own
    // payloads.
    std::string qsid = prefix_.substr(0, prefix_.size() - 1);
    if (fault() == Fault::MalformedDatagram) datagrams_.tryPush(bytesOf(qsid), bytesOf(std::string("\x40", 1)));
    if (fault() == Fault::UnknownContextDatagram) datagrams_.tryPush(bytesOf(qsid), bytesOf(std::string("\x02ignored")));
    stat([](EdgeStats& s) { s.tunnels++; });
    // The latest tunnel becomes the target of TUN packets.
    state_->active = this;
    return {};
  }
  // Capsules the client sends on the stream are not read; packets arrive only as datagrams.
  Result<void> onData(int64_t, std::span<const uint8_t>) override { return {}; }

 private:
  Fault fault() const { return state_->options().fault; }
  template <class F>
  void stat(F f) {
    std::lock_guard lock(state_->shared.mu);
    f(state_->shared.stats);
  }
  // A non-200 answer ends the stream after its headers; a 200 answer announces the capsule
  // protocol and leaves the stream open.
  Result<void> respond(int64_t stream, int status, const std::string& why) {
    HeaderList answer{{":status", std::to_string(status)}};
    if (!why.empty()) answer.emplace_back("x-edge-error", why);
    if (status == 200) answer.emplace_back("capsule-protocol", "?1");
    auto r = h3_->sendHeaders(stream, answer);
    if (r && status != 200) h3_->endStream(stream);
    return r;
  }

  QuicSession& session_;
  DatagramRing& datagrams_;
  std::shared_ptr<Http3Edge::State> state_;
  int index_;
  std::unique_ptr<Http3Connection> h3_;
  int64_t tunnel_ = -1;
  bool reset_ = false;
  std::string prefix_;  // quarter stream id and context id of the tunnel's datagrams
};

Result<std::unique_ptr<QuicListener>> listenQuic(EdgeShared shared, const std::string& host, uint16_t port,
                                                 gnutls_certificate_credentials_t credentials,
                                                 QuicListener::Accept accept) {
  // Strips the brackets of an IPv6 host before parsing it. NoAlpn empties the ALPN list so that
  // the handshake selects no protocol.
  std::string bare = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  auto ip = IpAddress::parse(bare);
  if (!ip) return Error("edge: listen address is no IP literal: " + host);
  QuicTlsConfig tls;
  // The edge owns the credentials and outlives this listener.
  tls.credentials = TlsCredentials(credentials, [](gnutls_certificate_credentials_t) {});
  tls.requireClientCertificate = true;
  // The lambda holds a copy of EdgeShared, so the check can record the client key in the shared
  // stats.
  tls.verifyPeer = [shared](gnutls_session_t s) { return checkClient(shared, s); };
  if (shared.options.fault == Fault::NoAlpn) tls.alpn.clear();
  QuicConfig quic;
  quic.maxDatagramFrameSize = shared.options.maxDatagramFrameSize;
  auto secret = resetSecret(shared.options.key);
  if (!secret) return secret.error();
  quic.statelessResetSecret = std::move(*secret);
  // The TCP port's number where it is free, another one otherwise.
  auto listener = QuicListener::listen(SocketAddress{*ip, port}, quic, tls, accept);
  // Falls back to port 0 so the kernel picks the port; udpPort reports the port that results.
  if (!listener) listener = QuicListener::listen(SocketAddress{*ip, 0}, quic, tls, accept);
  return listener;
}

Result<std::unique_ptr<Http3Edge>> Http3Edge::start(EdgeShared shared, const std::string& host, uint16_t port,
                                                    gnutls_certificate_credentials_t credentials) {
  std::unique_ptr<Http3Edge> edge(new Http3Edge());
  edge->state_ = std::make_shared<State>(shared);
  // The accept callback keeps the State alive through its shared_ptr copy and builds a Connection
  // for each new peer.
  auto accept = [state = edge->state_](QuicPeer& peer) -> std::unique_ptr<QuicSessionHandler> {
    return std::make_unique<Connection>(peer, state);
  };
  auto listener = listenQuic(shared, host, port, credentials, accept);
  if (!listener) return listener.error();
  edge->listener_ = std::move(listener.value());
  return edge;
}

Http3Edge::~Http3Edge() {
  // Clients hear that the edge goes, as they hear of the TCP side's end: the
  // listener sends what the closure queued before it sees the stop.
  auto closed = std::make_shared<OneShot>();
  // goAway runs on the loop thread, where live may be read. Waiting at most a second keeps
  // shutdown from hanging on a busy loop.
  listener_->post([state = state_, closed] {
    for (Connection* c : state->live) c->goAway();
    closed->signal();
  });
  closed->waitFor(std::chrono::seconds(1));
  listener_.reset();
}

void Http3Edge::fromTun(std::span<const std::span<const uint8_t>> packets) {
  // Copies every packet into the ring. The exchange posts a drain only when none is pending, so a
  // burst of TUN reads costs a single post.
  for (auto p : packets) state_->fromTun.tryPush({}, p, false);  // a full queue drops, as a router's
  if (!state_->drainPosted.exchange(true)) listener_->post([state = state_] { state->drainFromTun(); });
}

void Http3Edge::State::drainFromTun() {
  drainPosted = false;  // what comes from now on posts another drain
  std::span<const uint8_t> packets[64];
  // Reads packets in batches of up to 64 and releases them after sending; with no active
  // connection they are released unsent.
  for (size_t n; (n = fromTun.peek(packets)) > 0; fromTun.release(n))
    if (active)
      for (size_t i = 0; i < n; ++i) active->sendPacket(packets[i]);
}

}  // namespace ostrel::edge
