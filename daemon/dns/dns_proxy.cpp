#include "daemon/dns/dns_proxy.h"

#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/filter.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/text.h"
#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/datagram_batch.h"
#include "daemon/dns/plain_upstream.h"
#include "daemon/dns/tcp_framer.h"

namespace ostrel::daemon::dns {

namespace {

// What the kernel may hold of answers for one TCP client: the largest
// answer (the kernel may double it).
constexpr int kTcpSendBuffer = 64 * 1024;
// Datagrams read in a row before the thread turns to other work.
constexpr size_t kUdpBatch = 32;
constexpr auto kDefaultShutdownGrace = std::chrono::seconds(1);

// After a flood this many queries in flight on one thread, its memory goes
// back to the system once the last of them is done.
constexpr int kTrimMark = 256;

asio::awaitable<void> runWork(std::function<void()> work) {
  work();
  co_return;
}

void ignoreException(std::exception_ptr) {}

std::string hostPort(const asio::ip::address& a, uint16_t port) {
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
}

}  // namespace

std::string finalAnswer(const Message& query, Message& response, Transport transport) {
  return clientAnswer(query, response, transport == Transport::Udp ? query.udpPayloadLimit() : kMaxMessage);
}

// One client connection: queries are read as they come and answered as
// their upstreams answer, so a slow one holds up no other (RFC 7766 6.2.1.1).
// Everything here runs on the connection's worker; only its place in the
// cap is shared with the other threads.
//
// Its place is at work while queries wait for their upstreams and quiet
// otherwise. Its idle timer runs from the last query read or answer made or
// taken; when it ends, the connection is closed unless it is at work with
// nothing for its client: then the upstreams' time-out bounds the wait.
class DnsProxy::TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(DnsProxy& px, Worker& w, asio::ip::tcp::socket sock)
      : px_(px),
        w_(w),
        sock_(std::move(sock)),
        idle_(sock_.get_executor()),
        room_(sock_.get_executor()),
        unwritten_(px.tcpBudget_, kTcpAnswerAllowance, px.unwrittenBytes_) {
    asio::error_code ec;
    client_ = sock_.remote_endpoint(ec).address();
    ++px_.tcpConnections_;
  }
  // Only at shutdown does one go without close().
  ~TcpSession() {
    if (!closed_) --px_.tcpConnections_;
  }

  void admitted(std::unique_ptr<ConnectionCap::Place> place) { place_ = std::move(place); }

  // Its place went to a newcomer: what it holds goes now.
  static std::function<void()> giveUp(const std::shared_ptr<TcpSession>& self) {
    return [ex = self->sock_.get_executor(), weak = std::weak_ptr<TcpSession>(self)] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->close();
      });
    };
  }

  static asio::awaitable<void> run(std::shared_ptr<TcpSession> self) {
    auto ex = co_await asio::this_coro::executor;
    TcpFramer framer(self->px_.tcpBudget_);
    self->touch();
    while (!self->closed_) {
      if (!self->roomToRead()) {
        co_await self->waitForRoom();
        continue;
      }
      if (auto message = framer.message()) {
        std::string wire(*message);
        framer.pop();
        if (wire.empty()) continue;  // no query at all: nothing to answer
        self->touch();
        ++self->open_;
        if (self->pending_++ == 0 && !self->place_->atWork()) {
          self->close();  // given up meanwhile
          break;
        }
        asio::co_spawn(ex, handle(self, std::move(wire)), ignoreException);
        continue;
      }
      std::span<char> space = framer.space();
      if (space.empty()) break;  // a query longer than any, or no room for it
      auto [ec, n] = co_await self->sock_.async_read_some(asio::buffer(space.data(), space.size()), nothrow);
      if (ec) break;
      framer.commit(n);
      if (self->pending_ == 0 && !self->place_->quiet()) {
        self->close();  // given up meanwhile
        break;
      }
    }
    self->readDone_ = true;
    self->closeWhenDone();
  }

 private:
  bool roomToRead() const { return open_ < kMaxPipelined && unwritten_.held() < kTcpAnswerAllowance; }

  asio::awaitable<void> waitForRoom() {
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await room_.async_wait(nothrow);
  }
  void wakeReader() { room_.cancel(); }

  void touch() {
    idle_.expires_after(px_.config_.tcpIdleTimeout);
    idle_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      if (s->pending_ > 0 && s->out_.empty() && !s->writing_) return;  // at work for it
      s->close();
    });
  }

  static asio::awaitable<void> handle(std::shared_ptr<TcpSession> self, std::string wire) {
    std::string answer;
    if (auto admission = self->px_.admit(self->w_, wire, Transport::Tcp); admission.now)
      answer = std::move(*admission.now);
    else
      answer = co_await self->px_.answer(self->w_, std::move(wire), Transport::Tcp, self->client_, *admission.hold);
    --self->pending_;
    if (self->closed_) co_return;
    self->touch();
    if (answer.empty()) {
      --self->open_;
    } else if (!self->hold(withLengthPrefix(answer))) {
      self->close();  // no room left for it anywhere
      co_return;
    }
    if (self->pending_ == 0 && !self->place_->quiet()) {
      self->leave();
      co_return;
    }
    self->wakeReader();
    if (self->writing_) co_return;  // the writer picks it up
    self->writing_ = true;
    while (!self->out_.empty()) {
      std::string next = std::move(self->out_.front());
      self->out_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(next), nothrow);
      if (self->closed_) co_return;  // close() has counted it out
      if (ec) {
        self->close();
        co_return;
      }
      self->taken(next.size());
      self->touch();
      self->wakeReader();
    }
    self->writing_ = false;
    self->closeWhenDone();
  }

  // Keeps an answer for the client: within the connection's allowance, or
  // borrowing beyond it; false when the budget has no room.
  bool hold(std::string framed) {
    if (!unwritten_.add(framed.size())) return false;
    out_.push_back(std::move(framed));
    return true;
  }
  void taken(size_t n) {
    unwritten_.shrinkBy(n);
    --open_;
  }

  // Its turn is over and a newcomer has its place: the answers go out as far
  // as the client takes them now, and the connection closes.
  void leave() {
    asio::error_code ec;
    sock_.non_blocking(true, ec);
    for (auto it = out_.begin(); !writing_ && !ec && it != out_.end(); ++it) {
      size_t n = asio::write(sock_, asio::buffer(*it), ec);
      if (n < it->size()) break;
    }
    close();
  }

  void closeWhenDone() {
    if (readDone_ && pending_ == 0 && out_.empty() && !writing_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    room_.cancel();
    closeQuietly(sock_);
    out_.clear();
    unwritten_.clear();
    --px_.tcpConnections_;
    place_.reset();
    px_.tcpPlaceFreed();
  }

  DnsProxy& px_;
  Worker& w_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer idle_;
  asio::steady_timer room_;  // the reader waits on it for room
  asio::ip::address client_;
  std::unique_ptr<ConnectionCap::Place> place_;
  std::deque<std::string> out_;  // answers for the client, framed
  ByteBudget::Hold unwritten_;    // their bytes, and those being written
  int open_ = 0;                  // queries read whose answers have not gone out
  int pending_ = 0;               // of them, those waiting for an answer
  bool writing_ = false;
  bool readDone_ = false;
  bool closed_ = false;
};

struct DnsProxy::Worker {
  explicit Worker(size_t i) : index(i) {}

  size_t index;
  std::unique_ptr<asio::ip::udp::socket> udp;
  std::unique_ptr<Upstream> upstream;
  std::unique_ptr<Upstream> mesh;
  std::thread thread;
  std::atomic<int> inflight{0};  // written on this worker's thread only
  int limit = 1;
  bool flooded = false;
  // Last, so that it goes first: the coroutine frames it destroys still
  // count themselves out on the fields above.
  asio::io_context io{1};
};

namespace {

// The TCP connections served at once: as many as wanted, but at most a
// quarter of the descriptors this process may open.
ConnectionCap::Limits tcpLimits(const ProxyConfig& c) {
  size_t most = c.maxTcpConnections;
  rlimit open{};
  if (::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
    most = std::min<size_t>(most, open.rlim_cur / 4);
  return {std::max<size_t>(most, 1), c.tcpShedAfter};
}

}  // namespace

DnsProxy::DnsProxy(ProxyConfig config)
    : config_(std::move(config)),
      tcpCap_(tcpLimits(config_)),
      tcpBudget_(config_.tcpBudget),
      inflightBudget_(config_.inflightBudget) {}

Result<std::shared_ptr<DnsProxy>> DnsProxy::create(ProxyConfig config) {
  auto address = parseUpstreamAddress(config.upstream);
  if (!address) return address.error();
  std::optional<UpstreamAddress> mesh;
  if (!config.meshSuffix.empty()) {
    auto m = parseUpstreamAddress(config.meshResolver);
    if (!m) return m.error().wrap("mesh resolver: ");
    mesh = *m;
    config.meshSuffix = normalizeName(config.meshSuffix);
  }
  size_t threads = config.threads;
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxProxyThreads);
  int limit = static_cast<int>(std::max<size_t>(1, config.maxInflight / threads));

  std::shared_ptr<DnsProxy> px(new DnsProxy(std::move(config)));
  px->pool_ = std::make_unique<asio::thread_pool>(2);
  px->bootstrap_ = std::make_unique<BootstrapResolver>(px->config_.bootstrap, px->config_.bootstrapTimeout);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>(i);
    w->limit = limit;
    auto upstream = makeUpstream(*address, px->config_.upstreamOptions, *px->bootstrap_);
    if (!upstream) return upstream.error();
    w->upstream = std::move(*upstream);
    if (mesh)
      w->mesh = std::make_unique<PlainUpstream>(mesh->host, mesh->port, false, px->config_.meshTimeout, *px->bootstrap_);
    px->workers_.push_back(std::move(w));
  }
  return px;
}

DnsProxy::~DnsProxy() { shutdown(); }

namespace {

// The kernel's own choice among a SO_REUSEPORT group hashes the client's
// address and port, so a few busy clients can all land on one thread. Each
// datagram goes to a random socket of the group instead: answers leave from
// the same address and port whichever socket sends them. (Without this
// filter, where the system has none, the hash stays.)
void spreadEvenly(asio::ip::udp::socket& member, size_t groupSize) {
#if defined(SO_ATTACH_REUSEPORT_CBPF)
  if (groupSize < 2) return;
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(groupSize)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  (void)::setsockopt(member.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
#else
  (void)member;
  (void)groupSize;
#endif
}

}  // namespace

// One UDP socket per worker, all on one port with SO_REUSEPORT. The group is
// formed only on a port that a plain bind could take: a proxy that already
// listens there (ours, with the option too) makes the start fail instead of
// sharing its queries.
Result<void> DnsProxy::bindUdp(uint16_t port) {
  asio::ip::udp::endpoint ep{config_.listenAddress, port};
  for (auto& w : workers_) {
    asio::error_code ec;
    w->udp = std::make_unique<asio::ip::udp::socket>(w->io);
    w->udp->open(ep.protocol(), ec);
    if (!ec) w->udp->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) w->udp->bind(ep, ec);
    // Room for a burst of queries while the thread is busy (capped by the system).
    if (!ec) w->udp->set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    if (!ec) w->udp->non_blocking(true, ec);
    if (ec) {
      for (auto& o : workers_) o->udp.reset();
      return Error("listen udp " + hostPort(config_.listenAddress, port) + ": bind: " + ec.message(), ec.value());
    }
  }
  spreadEvenly(*workers_[0]->udp, workers_.size());
  return {};
}

Result<void> DnsProxy::bind() {
  // With port 0 (tests) both listeners must end up on the same free port.
  for (int attempt = 0; attempt < 16; ++attempt) {
    asio::error_code ec;
    asio::ip::udp::socket probe(workers_[0]->io);
    asio::ip::udp::endpoint uep{config_.listenAddress, config_.listenPort};
    probe.open(uep.protocol(), ec);
    if (!ec) probe.bind(uep, ec);
    if (ec) return Error("listen udp " + hostPort(config_.listenAddress, config_.listenPort) + ": bind: " + ec.message());
    uint16_t port = probe.local_endpoint(ec).port();

    tcp_ = std::make_unique<asio::ip::tcp::acceptor>(workers_[0]->io);
    asio::ip::tcp::endpoint tep{config_.listenAddress, port};
    tcp_->open(tep.protocol(), ec);
    if (!ec) tcp_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_->bind(tep, ec);
    if (!ec) tcp_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      tcp_.reset();
      if (config_.listenPort != 0 || ec != asio::error::address_in_use)
        return Error("listen tcp " + hostPort(config_.listenAddress, port) + ": bind: " + ec.message());
      continue;
    }
    closeQuietly(probe);
    auto group = bindUdp(port);
    if (!group) {
      tcp_.reset();
      // Taken between the probe and the group: only a free port may be retried.
      if (config_.listenPort != 0 || group.error().code() != EADDRINUSE) return group;
      continue;
    }
    udpBound_ = workers_[0]->udp->local_endpoint(ec);
    tcpBound_ = tcp_->local_endpoint(ec);
    acceptRest_ = std::make_unique<asio::steady_timer>(workers_[0]->io);
    return {};
  }
  return Error("listen: no free port for udp and tcp");
}

Result<void> DnsProxy::start() {
  if (started_ || stopped_) return Error("dns proxy already started");
  if (auto bound = bind(); !bound) return bound;
  started_ = true;
  for (auto& w : workers_) asio::co_spawn(w->io, serveUdp(*w), ignoreException);
  asio::co_spawn(workers_[0]->io, serveTcp(), ignoreException);
  for (auto& w : workers_) {
    // Kept running between queries; stopped by shutdown.
    w->thread = std::thread([io = &w->io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
  return {};
}

void DnsProxy::shutdown(std::optional<Clock::time_point> deadline) {
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    for (auto& w : workers_) {
      asio::post(w->io, [this, &w = *w] {
        closeQuietly(*w.udp);
        if (w.index != 0) return;
        closeQuietly(*tcp_);
        acceptRest_->cancel();
      });
    }
    auto until = deadline.value_or(Clock::now() + kDefaultShutdownGrace);
    auto inflight = [this] {
      int n = 0;
      for (auto& w : workers_) n += w->inflight.load();
      return n;
    };
    while (inflight() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& w : workers_) w->io.stop();
    for (auto& w : workers_) w->thread.join();
  }
  // Order matters: nothing may post to an io_context once it goes, and
  // nothing bound to it may outlive it.
  pool_->stop();
  pool_->join();
  for (auto& w : workers_) {
    if (w->upstream) w->upstream->close();
    if (w->mesh) w->mesh->close();
  }
  tcp_.reset();
  acceptRest_.reset();
  for (auto& w : workers_) {
    w->udp.reset();
    w->upstream.reset();
    w->mesh.reset();
  }
  workers_.clear();  // destroys the coroutine frames still waiting
}

namespace {

// What a message holds while its query is in flight: its bytes as received,
// as parsed and as sent on, and what they decode to.
size_t heldBytes(std::string_view wire, size_t decoded) { return 3 * wire.size() + decoded; }

// A query turned away gets SERVFAIL, made from its question alone: parsing
// the rest of a big one would cost what turning it away saves. Bytes with
// no question are dropped, or answered FORMERR when formerr is set.
std::string refusal(std::string_view wire, Transport transport, bool formerr) {
  auto head = queryHead(wire);
  auto query = head ? Message::parse(std::move(*head)) : Result<Message>(Error("no question"));
  if (!query) return formerr ? Message::formerrFor(wire).value_or("") : "";
  Message failed = Message::servfail(*query);
  return finalAnswer(*query, failed, transport);
}

bool isResponse(std::string_view wire) { return wire.size() >= kHeaderSize && (static_cast<uint8_t>(wire[2]) & 0x80); }

}  // namespace

DnsProxy::Admission DnsProxy::admit(Worker& w, std::string_view wire, Transport transport) {
  if (isResponse(wire)) return {"", nullptr};  // never answered
  int now = w.inflight.load(std::memory_order_relaxed);
  if (now >= w.limit) return {refusal(wire, transport, true), nullptr};
  auto decoded = decodedSizeBound(wire);
  if (!decoded) return {Message::formerrFor(wire).value_or(""), nullptr};  // it would not parse
  auto hold = std::make_unique<InflightHold>(inflightBudget_, kQueryAllowance, inflightBytes_);
  if (!hold->add(heldBytes(wire, *decoded))) return {refusal(wire, transport, false), nullptr};
  w.inflight.store(now + 1, std::memory_order_relaxed);
  if (now + 1 >= kTrimMark) w.flooded = true;
  return {std::nullopt, std::move(hold)};
}

void DnsProxy::release(Worker& w) {
  int left = w.inflight.load(std::memory_order_relaxed) - 1;
  w.inflight.store(left, std::memory_order_relaxed);
  if (left == 0 && w.flooded) {
    w.flooded = false;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
}

asio::awaitable<void> DnsProxy::serveUdp(Worker& w) {
  DatagramBatch batch(kUdpBatch, kMaxMessage);
  asio::ip::udp::socket& sock = *w.udp;
  for (;;) {
    auto [waitEc] = co_await sock.async_wait(asio::socket_base::wait_read, nothrow);
    if (!sock.is_open() || waitEc == asio::error::operation_aborted) co_return;
    // Every datagram queued by now, a burst per call; between bursts the
    // thread turns to other work.
    for (size_t n = batch.slots(); n == batch.slots();) {
      std::error_code ec;
      n = batch.receive(sock.native_handle(), ec);
      for (size_t i = 0; i < n; ++i) {
        asio::ip::udp::endpoint from;
        std::memcpy(from.data(), batch.source(i), batch.sourceLength(i));
        from.resize(batch.sourceLength(i));
        std::string_view wire = batch.data(i);
        auto admission = admit(w, wire, Transport::Udp);
        if (admission.now) {
          if (!admission.now->empty()) sock.send_to(asio::buffer(*admission.now), from, 0, ec);  // dropped when full
          continue;
        }
        asio::co_spawn(w.io, answerUdp(w, std::string(wire), from, std::move(admission.hold)), ignoreException);
      }
      if (n == batch.slots()) co_await asio::post(w.io, asio::use_awaitable);
    }
  }
}

// The hold goes once the answer has gone out.
asio::awaitable<void> DnsProxy::answerUdp(Worker& w, std::string wire, asio::ip::udp::endpoint from,
                                          std::unique_ptr<InflightHold> hold) {
  std::string out = co_await answer(w, std::move(wire), Transport::Udp, from.address(), *hold);
  if (out.empty() || !w.udp->is_open()) co_return;
  asio::error_code ec;
  w.udp->send_to(asio::buffer(out), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    co_await w.udp->async_send_to(asio::buffer(out), from, nothrow);
}

asio::awaitable<void> DnsProxy::serveTcp() {
  for (;;) {
    Worker& next = *workers_[nextTcpWorker_];
    auto [ec, sock] = co_await tcp_->async_accept(next.io, nothrow);
    if (ec) {
      if (!tcp_->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, for instance: breathe instead of spinning.
      asio::steady_timer pause(workers_[0]->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    nextTcpWorker_ = (nextTcpWorker_ + 1) % workers_.size();
    // Room in the kernel for an answer or a few, not the megabytes its own
    // sizing would let a client that reads nothing pile up there.
    asio::error_code ignored;
    sock.set_option(asio::socket_base::send_buffer_size(kTcpSendBuffer), ignored);
    auto session = std::make_shared<TcpSession>(*this, next, std::move(sock));
    if (!co_await admitTcp(session)) co_return;
    asio::co_spawn(next.io, TcpSession::run(std::move(session)), ignoreException);
  }
}

// At the cap with none quiet long enough to give its place up, accepting
// rests: newcomers wait in the listen queue, not on descriptors of ours,
// until a connection ends or gives its place up, or the quietest has been
// quiet long enough.
asio::awaitable<bool> DnsProxy::admitTcp(const std::shared_ptr<TcpSession>& session) {
  for (;;) {
    auto admission = tcpCap_.admit(TcpSession::giveUp(session));
    if (admission.place) {
      session->admitted(std::move(admission.place));
      co_return true;
    }
    acceptRest_->expires_after(admission.retryIn);
    co_await acceptRest_->async_wait(nothrow);
    if (!tcp_->is_open()) co_return false;
  }
}

void DnsProxy::tcpPlaceFreed() {
  asio::post(workers_[0]->io, [this] { acceptRest_->cancel(); });
}

asio::awaitable<std::string> DnsProxy::answer(Worker& w, std::string wire, Transport transport,
                                              asio::ip::address client, InflightHold& hold) {
  struct Release {
    DnsProxy& px;
    Worker& w;
    ~Release() { px.release(w); }
  } release{*this, w};
  auto query = Message::parse(std::move(wire));  // left as it was when it fails
  if (!query) co_return Message::formerrFor(wire).value_or("");
  DnsContext ctx{std::move(*query), std::nullopt, transport, client, w.index, &hold};
  // (Not a conditional expression: g++ 12 destroys co_await temporaries in
  // one twice.)
  Result<void> handled;
  if (config_.handler)
    handled = co_await config_.handler(*this, ctx);
  else
    handled = co_await resolve(ctx);
  if (!handled || !ctx.response) {
    Message failed = Message::servfail(ctx.query);
    co_return finalAnswer(ctx.query, failed, transport);
  }
  co_return finalAnswer(ctx.query, *ctx.response, transport);
}

asio::awaitable<Result<void>> DnsProxy::resolve(DnsContext& ctx) {
  Worker& w = *workers_.at(ctx.worker);
  bool mesh = false;
  if (w.mesh) {
    std::string name = ctx.query.questionName();
    normalizeNameInPlace(name);
    mesh = nameUnder(name, config_.meshSuffix);
  }
  Upstream& up = mesh ? *w.mesh : *w.upstream;
  std::string query = ctx.query.encode();
  auto wire = co_await up.exchange(std::move(query));
  if (!wire) co_return wire.error();
  if (wire->size() < kHeaderSize) co_return Error("upstream answer: too short");
  // Held until it has gone out to the client, as the query is.
  if (auto decoded = decodedSizeBound(*wire); ctx.hold && decoded && !ctx.hold->add(heldBytes(*wire, *decoded)))
    co_return Error("upstream answer: no room to hold it");
  // The client's ID goes in before parsing, so that the bytes parsed are
  // the bytes sent on.
  (*wire)[0] = static_cast<char>(ctx.query.id() >> 8);
  (*wire)[1] = static_cast<char>(ctx.query.id() & 0xff);
  auto response = Message::parse(std::move(*wire));
  if (!response) co_return response.error().wrap("upstream answer: ");
  if (!response->isResponse() || !response->sameQuestion(ctx.query))
    co_return Error("upstream answer does not match the query");
  ctx.response = std::move(*response);
  co_return Result<void>{};
}

asio::awaitable<void> DnsProxy::offload(std::function<void()> work) {
  co_await asio::co_spawn(*pool_, runWork(std::move(work)), asio::use_awaitable);
}

}  // namespace ostrel::daemon::dns
