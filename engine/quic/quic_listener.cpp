/*
 * Runs a single-threaded QUIC server: listen binds the socket and starts the loop thread. Each
 * turn, the loop runs posted work, lets every session handle timers and write packets, and then
 * waits in ppoll on the socket and an eventfd. Incoming datagrams are routed by source address to
 * a Peer; an unknown address sending a long header gets a new session and a handler from accept_,
 * while a short header gets a stateless reset. post and the destructor are the only calls from
 * other threads; they share posted_ and stop_ under mu_ and wake the loop through the eventfd.
 */
#include "engine/quic/quic_listener.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::engine {
namespace {

// Receive buffers per recvmmsg(2) call; each may hold a GRO aggregate.
constexpr size_t kRecvBatch = 16;
// Packets per SendBatch; with kMaxFlushesPerPeer, one peer's turn is capped at about 16 full
// batches, roughly 1024 packets.
constexpr size_t kSendBatch = 64;
constexpr int kMaxFlushesPerPeer = 16;

}  // namespace

// One connection: the session and its handler, which the session calls
// through this forwarder because the handler is made after the session.
struct QuicListener::Peer : QuicSessionHandler {
  // The ring holds kPeerDatagramSlots datagrams, each up to the largest send payload.
  Peer(const QuicConfig& config, const SocketAddress& remote)
      : remote(remote), datagrams(kPeerDatagramSlots, config.maxSendUdpPayload()) {}

  // Every forwarder dereferences app, so the session must not call back before app is set; receive
  // sets it right after accept_ and only then feeds packets in.
  void onHandshakeCompleted() override { app->onHandshakeCompleted(); }
  Result<void> onStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override {
    return app->onStreamData(id, data, fin);
  }
  void onStreamReset(int64_t id, uint64_t code) override { app->onStreamReset(id, code); }
  void onDatagram(std::span<const uint8_t> payload) override { app->onDatagram(payload); }
  void onPacketsReceived() override { app->onPacketsReceived(); }
  void onConnectionClosed(const Error& why) override { app->onConnectionClosed(why); }

  SocketAddress remote;
  DatagramRing datagrams;
  std::unique_ptr<QuicSession> session;
  std::unique_ptr<QuicSessionHandler> app;
  bool received = false;  // packets went in during the current batch
};

// When eventfd fails, wakeFd_ holds no valid descriptor; listen checks this before starting the
// thread.
QuicListener::QuicListener(UdpSocket socket, const QuicConfig& config, const QuicTlsConfig& tls, Accept accept)
    : socket_(std::move(socket)),
      config_(config),
      tls_(tls),
      accept_(std::move(accept)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Result<std::unique_ptr<QuicListener>> QuicListener::listen(const SocketAddress& local, const QuicConfig& config,
                                                           const QuicTlsConfig& tls, Accept accept) {
  auto socket = UdpSocket::bind(local);
  if (!socket) return socket.error();
  // The thread keeps a raw pointer to the heap object; the destructor joins before the object goes
  // away, so that pointer stays valid for the thread's life.
  std::unique_ptr<QuicListener> l(new QuicListener(std::move(socket.value()), config, tls, std::move(accept)));
  if (!l->wakeFd_) return Error(std::string("quic: eventfd: ") + std::strerror(errno));
  l->thread_ = std::thread([raw = l.get()] { raw->run(); });
  return l;
}

// stop_ is set under the lock before the eventfd write, so a loop blocked in ppoll wakes, sees
// stop_ and leaves; peers_ is cleared on the loop thread before join returns.
QuicListener::~QuicListener() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

// fn runs at the start of the next loop turn, in post order, before that turn's writes.
void QuicListener::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

// A packet of a connection this server does not know (its predecessor's,
// before a restart) is answered with a stateless reset, so that the client
// learns at once that the connection is gone. The reset is shorter than the
// packet, so that two endpoints never answer each other's resets for ever.
void QuicListener::sendStatelessReset(std::span<const uint8_t> packet, const SocketAddress& to) {
  constexpr size_t kResetSize = 43;  // as long as the shortest packets that could carry a connection id
  constexpr size_t kMinResetSize = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  const auto& secret = config_.statelessResetSecret;
  // With no secret there is no reset. A packet no longer than the shortest possible reset gets no
  // reset, since the reset must be shorter. A long header (high bit set) is never answered.
  if (secret.empty() || packet.size() <= kMinResetSize || (packet[0] & 0x80) != 0) return;
  ngtcp2_version_cid vc;
  // Short headers carry no cid length, so the server's own length is used to find the dcid.
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kQuicServerCidLength) != 0) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0) return;
  // One byte shorter than the packet, capped at kResetSize: a 30-byte packet gets a 29-byte reset,
  // and a 1200-byte one gets 43.
  size_t size = std::min(packet.size() - 1, kResetSize);
  uint8_t random[kResetSize], reset[kResetSize];
  gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof random);
  // Everything but the token is random bytes.
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(reset, size, token, random, size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  sockaddr_storage ss;
  socklen_t len = to.toSockaddr(ss);
  (void)::sendto(socket_.fd(), reset, size_t(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
}

// An address without a peer gets one only when QuicSession::accept takes the packet as a client's
// first and accept_ returns a handler. Otherwise the Peer is dropped and nothing is stored, so the
// next packet from that address is tried afresh. A new session then reads the same first packet
// below.
void QuicListener::receive(std::span<const uint8_t> packet, const SocketAddress& from) {
  auto it = peers_.find(from);
  if (it == peers_.end()) {
    if (!packet.empty() && (packet[0] & 0x80) == 0) return sendStatelessReset(packet, from);  // a short header
    auto peer = std::make_unique<Peer>(config_, from);
    auto session = QuicSession::accept(config_, tls_, socket_.local(), from, packet, *peer);
    if (!session) return;  // not a client's first packet: dropped
    peer->session = std::move(session.value());
    peer->session->setDatagramSource(&peer->datagrams);
    QuicPeer view{*peer->session, peer->datagrams, from};
    peer->app = accept_(view);
    if (!peer->app) return;
    it = peers_.emplace(from, std::move(peer)).first;
  }
  it->second->session->receive(packet, quicNow());
  it->second->received = true;
}

// Each peer's turn fires due timers, then pulls packets into tx until the session has nothing
// more, the socket refuses, or the flush cap is reached. The flush after each peer keeps its
// packets from waiting behind the next peer's. A session closed by then is reported to its handler
// and erased, which destroys the session and its handler.
bool QuicListener::writeAll(SendBatch& tx) {
  QuicTime now = quicNow();
  bool more = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = *it->second;
    if (p.session->expiry() <= now) p.session->onExpiry(now);
    // A share per turn, so that receiving goes on while peers send a lot.
    for (int flushes = 0;;) {
      auto slot = tx.slot();
      if (slot.empty()) {
        (void)tx.flush(socket_.fd());
        slot = tx.slot();
        // No room even after a flush: this peer stops, and run adds POLLOUT while tx reports
        // itself blocked.
        if (slot.empty()) break;
        if (++flushes == kMaxFlushesPerPeer) {
          more = true;
          break;
        }
      }
      size_t n = p.session->nextPacket(slot, now);
      if (n == 0) break;
      tx.commit(n, &p.remote);
    }
    (void)tx.flush(socket_.fd());
    p.session->packetsSent(now);
    if (p.session->closed()) {
      p.onConnectionClosed(p.session->error().value_or(Error("quic: connection closed")));
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return more;
}

// UINT64_MAX when there are no peers, which run treats as waiting with no time-out.
QuicTime QuicListener::nextExpiry() const {
  QuicTime next = UINT64_MAX;
  for (const auto& [addr, p] : peers_) next = std::min(next, p->session->expiry());
  return next;
}

void QuicListener::run() {
  RecvBatch rx(kRecvBatch);
  SendBatch tx(kSendBatch, config_.maxSendUdpPayload());
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    bool more = writeAll(tx);

    // A peer that was cut short makes the wait zero, so the loop turns again at once; otherwise
    // the earliest session timer counts, e.g. an expiry 2.5 ms away gives ts {0, 2500000} in
    // nanoseconds.
    QuicTime now = quicNow(), expiry = more ? now : nextExpiry();
    timespec ts{}, *timeout = nullptr;
    if (expiry != UINT64_MAX) {
      QuicTime wait = expiry > now ? expiry - now : 0;
      ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      timeout = &ts;
    }
    pollfd fds[2] = {{socket_.fd(), static_cast<short>(POLLIN | (tx.blocked() ? POLLOUT : 0)), 0},
                     {wakeFd_.get(), POLLIN, 0}};
    // EINTR only starts another turn; any other ppoll failure ends the loop.
    if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // The descriptor is non-blocking, so this drains the counter and stops once it is empty.
      while (::read(wakeFd_.get(), &v, sizeof v) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      auto n = rx.receive(socket_.fd());
      for (size_t i = 0; n && i < *n; ++i) receive(rx.data(i), rx.from(i));
      // Each peer that got packets is told once, after the whole batch has gone in.
      for (auto& [addr, p] : peers_)
        if (std::exchange(p->received, false)) p->onPacketsReceived();
    }
  }
  // Sessions are destroyed here on the loop thread without sending a close.
  peers_.clear();
}

}  // namespace ostrel::engine
