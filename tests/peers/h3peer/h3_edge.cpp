/*
 * Runs a loopback QUIC listener that gives each accepted connection a Connection handler, which
 * drives the engine's HTTP/3 layer as a server, answers each request with the configured status
 * and echoes or counts datagrams. All handlers share one State through a shared pointer: the
 * options, only read after start, and the stats, changed only under its mutex. Each handler gets
 * its connection's index, counted from zero in order of acceptance, and that index decides whether
 * it is refused.
 */
#include "tests/peers/h3peer/h3_edge.h"

#include "engine/http3/http3_connection.h"
#include "engine/quic/quic_errors.h"
#include "engine/quic/varint.h"

namespace ostrel::testing {
namespace {

using namespace engine;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class Connection : public QuicSessionHandler, public Http3Connection::Owner {
 public:
  Connection(QuicPeer& peer, std::shared_ptr<H3Edge::State> state, int index)
      : session_(peer.session), datagrams_(peer.datagrams), state_(std::move(state)), index_(index) {
    // H3_DATAGRAM is announced only when the option asks for it, while extended CONNECT is always
    // enabled, since the request depends on it.
    Http3Settings settings;
    if (options().h3Datagram) settings.entries.emplace_back(kH3SettingH3Datagram, 1);
    settings.entries.emplace_back(kH3SettingEnableConnectProtocol, 1);
    h3_ = std::make_unique<Http3Connection>(session_, true, std::move(settings), *this);
  }

  void onHandshakeCompleted() override {
    // Closing here with a crypto-range code ends the connection before HTTP/3 starts, so no
    // request can follow.
    if (options().accessDeniedAfterHandshake) {
      session_.closeTransport(kQuicCryptoErrorBase + 49, "");
      return;
    }
    (void)h3_->start();
  }
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override {
    return h3_->onStreamData(id, data, fin);
  }
  void onStreamReset(int64_t id, uint64_t code) override { h3_->onStreamReset(id, code); }
  void onDatagram(std::span<const uint8_t> payload) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->stats.datagramsIn;
    }
    if (options().echo) datagrams_.tryPush({}, payload);  // the same stream and context back
  }
  void onConnectionClosed(const Error& why) override {
    std::lock_guard lock(state_->mu);
    state_->stats.lastClose = why.message();
  }

  // The request is counted and stored before any failure switch, so stats show it even on a
  // refused connection.
  Result<void> onHeaders(int64_t stream, HeaderList headers) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->stats.requests;
      state_->stats.lastRequest = headers;
    }
    // With protocolViolations = 2, connections 0 and 1 are closed here and connection 2 gets an
    // answer.
    if (index_ < options().protocolViolations) {
      session_.closeTransport(kQuicProtocolViolation, "refused");
      return {};
    }
    if (options().goawayBeforeAnswer) {
      h3_->sendGoaway(0);
      return {};
    }
    // The answer carries capsule-protocol whatever the status.
    HeaderList answer{{":status", std::to_string(options().status)}, {"capsule-protocol", "?1"}};
    if (auto r = h3_->sendHeaders(stream, answer); !r) return r;
    if (options().status == 200) sendFaultyDatagrams(stream);
    return {};
  }
  Result<void> onData(int64_t, std::span<const uint8_t>) override { return {}; }

 private:
  const H3EdgeOptions& options() const { return state_->options; }

  void sendFaultyDatagrams(int64_t stream) {
    std::string qsid;
    // The quarter stream id (stream id / 4, e.g. stream 8 gives 2) goes as a varint before each
    // payload, as HTTP/3 datagrams require.
    appendVarint(qsid, static_cast<uint64_t>(stream) / 4);
    if (options().sendMalformedDatagram) datagrams_.tryPush(bytes(qsid), bytes(std::string("\x40", 1)));
    if (options().sendUnknownContextDatagram) datagrams_.tryPush(bytes(qsid), bytes(std::string("\x02ignored")));
  }

  QuicSession& session_;
  DatagramRing& datagrams_;
  std::shared_ptr<H3Edge::State> state_;
  int index_;
  std::unique_ptr<Http3Connection> h3_;
};

}  // namespace

// The client must present a certificate; verifyPeer accepts any certificate unless the handshake
// denial option is set, in which case every client is rejected.
Result<std::unique_ptr<H3Edge>> H3Edge::start(H3EdgeOptions options) {
  std::unique_ptr<H3Edge> edge(new H3Edge());
  edge->state_ = std::make_shared<State>();
  edge->state_->options = options;
  QuicTlsConfig tls;
  tls.credentials = options.credentials;
  tls.requireClientCertificate = true;
  tls.verifyPeer = [denied = options.accessDeniedInHandshake](gnutls_session_t) -> Result<void> {
    if (denied) return Error("client not enrolled", kPeerRejectedAlertBase + 49);
    return {};
  };
  auto state = edge->state_;
  // Port 0 lets the kernel pick a free port, which address() reports.
  auto listener = QuicListener::listen(SocketAddress{IpAddress::parse("127.0.0.1").value(), 0}, options.quic, tls,
                                       [state](QuicPeer& peer) -> std::unique_ptr<QuicSessionHandler> {
                                         int index;
                                         {
                                           std::lock_guard lock(state->mu);
                                           // The post-increment gives this connection the count
                                           // before it, so indices start at 0.
                                           index = state->stats.connections++;
                                         }
                                         return std::make_unique<Connection>(peer, state, index);
                                       });
  if (!listener) return listener.error();
  edge->listener_ = std::move(listener.value());
  return edge;
}

H3Edge::~H3Edge() { listener_.reset(); }

// Returns a copy, so the caller reads a snapshot that stays consistent without holding the lock.
H3EdgeStats H3Edge::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

}  // namespace ostrel::testing
