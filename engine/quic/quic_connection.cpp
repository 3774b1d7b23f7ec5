/*
 * Runs a client QUIC connection on one I/O thread that owns the session. dial() starts that thread
 * and waits on changed_ for the handshake or the end. Each turn runs posted calls and any close
 * request, writes packets, publishes datagram limits, then sleeps in ppoll on the socket and an
 * eventfd shared by post(), close() and the send queue. Refusals and peer silence can abandon the
 * session. Once it closes, finish() closes the send queue and records the error under mu_.
 */
#include "engine/quic/quic_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::engine {
namespace {

// Receive buffers per recvmmsg(2) call; each may hold a GRO aggregate.
constexpr size_t kRecvBatch = 16;
constexpr size_t kSendBatch = 64;
// Batches per loop turn each way, so that neither direction starves the
// other (a sender that never stops would otherwise overflow the socket's
// receive buffer).
constexpr int kMaxRecvRounds = 4;
// A round ends when a full batch is flushed, so one turn sends at most about 16 × 64 = 1024
// packets before run() polls without sleeping.
constexpr int kMaxSendRounds = 16;
// Port-unreachable answers in a row, with nothing from the peer between them,
// after which the peer counts as gone: a restarted or stopped server whose
// port nobody holds. Before the peer was ever heard from, the first one says
// so. (A server that runs again answers our packets with a stateless reset.)
constexpr size_t kRefusalsOfAPeerHeardFrom = 3;

void drainEventFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

// A negative silence limit becomes 0, which noteUnanswered() treats as off; send-queue slots hold
// maxSendUdpPayload() bytes, e.g. 1342 with path-MTU discovery on.
QuicConnection::QuicConnection(UdpSocket socket, std::unique_ptr<QuicSession> session, QuicSessionHandler& handler,
                               const QuicConfig& config)
    : socket_(std::move(socket)),
      local_(socket_.local()),
      session_(std::move(session)),
      silenceLimit_(static_cast<QuicTime>(std::max<int64_t>(0, config.peerSilenceLimit.count()))),
      handler_(handler),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      sendQueue_(kSendQueueSlots, config.maxSendUdpPayload()) {
  session_->setDatagramSource(&sendQueue_);
}

Result<std::unique_ptr<QuicConnection>> QuicConnection::dial(UdpSocket socket, const SocketAddress& remote,
                                                             const QuicConfig& config, const QuicTlsConfig& tls,
                                                             QuicSessionHandler& handler, std::stop_token stop) {
  if (auto r = socket.connect(remote); !r) return r.error();
  SocketAddress peer = remote;
  if (socket.local().ip.isV4()) peer.ip = remote.ip.unmap();
  auto session = QuicSession::connect(config, tls, socket.local(), peer, handler);
  if (!session) return session.error();
  std::unique_ptr<QuicConnection> c(
      new QuicConnection(std::move(socket), std::move(session.value()), handler, config));
  if (!c->wakeFd_) return Error(std::string("quic: eventfd: ") + std::strerror(errno));
  c->thread_ = std::thread([raw = c.get()] { raw->run(); });

  std::unique_lock lock(c->mu_);
  c->changed_.wait(lock, stop, [&] { return c->handshakeDone_ || c->ended_; });
  if (c->handshakeDone_) return c;
  std::optional<Error> why = c->ended_ ? c->error_ : std::nullopt;
  // mu_ is released before close(), which joins the thread, and that thread's finish() needs mu_;
  // the destructor of c then only waits.
  lock.unlock();
  c->close(0, "");
  return why ? *why : Error("context canceled", kQuicCancelled);
}

QuicConnection::~QuicConnection() { close(0, ""); }

void QuicConnection::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void QuicConnection::post(std::function<void(QuicSession&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    posted_.push_back(std::move(fn));
  }
  wake();
}

void QuicConnection::close(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    // Only the first request is kept, and runPosted() copies it without clearing, so
    // closeApplication() is called on every later turn until the session closes.
    if (!ended_ && !closeRequest_) closeRequest_.emplace(code, std::string(reason));
  }
  if (wakeFd_) wake();
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void QuicConnection::closeSocket() {
  std::lock_guard join(joinMu_);
  if (!thread_.joinable()) socket_.close();
}

std::optional<Error> QuicConnection::closeError() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool QuicConnection::waitDatagramPayload(size_t n, std::stop_token stop,
                                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto fits = [&] { return !ended_ && maxDatagramPayload() >= n; };
  changed_.wait_until(lock, stop, deadline, [&] {
    // Example: n 1300 against a limit of 1200 waits for path-MTU discovery to raise it, but a
    // ceiling of 1250 ends the wait at once, since n can never fit.
    return ended_ || fits() || datagramCeiling_.load(std::memory_order_relaxed) < n;
  });
  return fits();
}

bool QuicConnection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void QuicConnection::runPosted() {
  std::vector<std::function<void(QuicSession&)>> work;
  std::optional<std::pair<uint64_t, std::string>> closing;
  {
    std::lock_guard lock(mu_);
    // Swapping lets the calls run outside mu_, so one may post() again; that work waits for the
    // next turn.
    work.swap(posted_);
    closing = closeRequest_;
  }
  for (auto& fn : work) fn(*session_);
  if (closing) session_->closeApplication(closing->first, closing->second);
}

// Builds and sends packets until ngtcp2 has none, the socket is full or the
// turn's share is used up.
QuicConnection::Sent QuicConnection::writePackets(SendBatch& tx) {
  QuicTime now = quicNow();
  if (tx.blocked()) {
    (void)tx.flush(socket_.fd());
    if (tx.blocked()) return Sent::Blocked;
  }
  Sent result = Sent::Idle;
  for (int round = 0;;) {
    auto slot = tx.slot();
    if (slot.empty()) {
      if (auto r = tx.flush(socket_.fd()); !r) {
        session_->abandon(r.error());
        return Sent::Idle;
      }
      if (tx.blocked()) break;
      if (++round == kMaxSendRounds) {
        result = Sent::More;
        break;
      }
      continue;
    }
    size_t n = session_->nextPacket(slot, now);
    if (n == 0) break;
    tx.commit(n);
  }
  if (auto r = tx.flush(socket_.fd()); !r) session_->abandon(r.error());
  noteRefusals(tx.takeRefusals());
  session_->packetsSent(now);
  if (tx.blocked()) return Sent::Blocked;
  // The session built nothing while a datagram waits, which run() treats as held by the congestion
  // window: it sleeps without arming the queue's eventfd.
  if (result == Sent::Idle && sendQueue_.front().has_value()) return Sent::Congested;
  return result;
}

void QuicConnection::noteRefusals(size_t refusals) {
  if (refusals == 0) return;
  refusals_ += refusals;
  // Example: with the peer heard from, two refusals from a receive and one from a send reach 3 and
  // abandon; any received packet resets the count.
  if (refusals_ >= (heard_ ? kRefusalsOfAPeerHeardFrom : 1))
    session_->abandon(Error("quic: peer unreachable: connection refused", kQuicPeerUnreachable));
}

void QuicConnection::noteUnanswered(QuicTime now) {
  if (unansweredSince_ == 0 && silenceLimit_ != 0 && session_->handshakeCompleted() && session_->awaitingAcks())
    unansweredSince_ = now;
}

QuicTime QuicConnection::silenceDeadline() const {
  if (unansweredSince_ == 0) return UINT64_MAX;
  // With a 3 s limit and a 1.5 s probe time-out, the deadline is 4.5 s after the clock started;
  // UINT64_MAX means no deadline.
  return unansweredSince_ + std::max(silenceLimit_, 3 * session_->probeTimeout());
}

// Only after the socket was read: a thread that was held up past the limit
// first takes what the peer sent meanwhile.
void QuicConnection::checkSilence(QuicTime now) {
  if (session_->closed()) return;
  noteUnanswered(now);
  if (now >= silenceDeadline())
    session_->abandon(Error("timeout: the peer fell silent while our packets awaited its answer", kQuicTimeout));
}

void QuicConnection::receivePackets(RecvBatch& rx) {
  for (int round = 0; round < kMaxRecvRounds && !session_->closed(); ++round) {
    auto n = rx.receive(socket_.fd());
    if (!n) {
      session_->abandon(n.error());
      return;
    }
    if (*n > 0) {
      heard_ = true;
      refusals_ = 0;
      unansweredSince_ = 0;
    }
    QuicTime now = quicNow();
    for (size_t i = 0; i < *n && !session_->closed(); ++i) session_->receive(rx.data(i), now);
    if (*n > 0) handler_.onPacketsReceived();
    noteRefusals(rx.takeRefusals());
    if (*n == 0) return;
  }
}

void QuicConnection::run() {
  RecvBatch rx(kRecvBatch);
  SendBatch tx(kSendBatch, sendQueue_.slotCapacity());
  bool announced = false;
  handler_.onStart(*session_);
  for (;;) {
    runPosted();
    Sent sent = writePackets(tx);
    noteUnanswered(quicNow());
    // Waiters are notified only on a change; both values are stored before mu_ is taken, so a
    // woken waiter sees both.
    if (size_t room = session_->maxDatagramPayload(); maxDatagram_.exchange(room, std::memory_order_relaxed) != room) {
      datagramCeiling_.store(session_->datagramPayloadCeiling(), std::memory_order_relaxed);
      std::lock_guard lock(mu_);
      changed_.notify_all();
    }
    if (!announced && session_->handshakeCompleted()) {
      announced = true;
      std::lock_guard lock(mu_);
      handshakeDone_ = true;
      changed_.notify_all();
    }
    if (session_->closed()) break;

    // Sleep until a packet, a timer, a posted call or (unless the
    // congestion window or a full socket holds them back) a queued datagram.
    QuicTime now = quicNow(), expiry = std::min(session_->expiry(), silenceDeadline());
    // More polls with a zero timeout to keep sending. Congested and Blocked sleep without the
    // queue's eventfd until an ACK, a timer or POLLOUT. Idle arms it, and a non-empty queue also
    // means a zero timeout.
    bool armed = sent != Sent::More && (sent != Sent::Idle || sendQueue_.armWake(wakeFd_.get()));
    timespec ts{}, *timeout = nullptr;
    if (!armed) {
      timeout = &ts;
    } else if (expiry != UINT64_MAX) {
      QuicTime wait = expiry > now ? expiry - now : 0;
      // QuicTime is in nanoseconds: a wait of 2500000000 becomes 2 s and 500000000 ns.
      ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      timeout = &ts;
    }
    pollfd fds[2] = {{socket_.fd(), static_cast<short>(POLLIN | (tx.blocked() ? POLLOUT : 0)), 0},
                     {wakeFd_.get(), POLLIN, 0}};
    int r = ::ppoll(fds, 2, timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      session_->abandon(Error(std::string("quic: poll: ") + std::strerror(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) drainEventFd(wakeFd_.get());
    // POLLERR also leads into the receive path, so an error pending on the connected socket
    // reaches it and its refusal count.
    if (fds[0].revents & (POLLIN | POLLERR)) receivePackets(rx);
    if (quicNow() >= session_->expiry()) session_->onExpiry(quicNow());
    checkSilence(quicNow());
  }
  finish();
}

void QuicConnection::finish() {
  Error why = session_->error().value_or(Error("quic: connection closed", kQuicApplicationClosed));
  maxDatagram_.store(0, std::memory_order_relaxed);
  datagramCeiling_.store(0, std::memory_order_relaxed);
  sendQueue_.close(why);
  handler_.onConnectionClosed(why);
  std::lock_guard lock(mu_);
  // Clearing posted_ and setting ended_ under mu_ makes post() drop later calls and wakes dial()
  // and waitDatagramPayload() waiters.
  ended_ = true;
  error_ = why;
  posted_.clear();
  changed_.notify_all();
}

}  // namespace ostrel::engine
