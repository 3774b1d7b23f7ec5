#include "daemon/dns/dns_proxy.h"

#include <deque>

#include "common/text.h"
#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/plain_upstream.h"

namespace ostrel::daemon::dns {

namespace {

// Queries one TCP connection may have in flight before reading waits.
constexpr int kMaxPipelined = 64;
constexpr auto kDefaultShutdownGrace = std::chrono::seconds(1);

class InflightGuard {
 public:
  explicit InflightGuard(std::atomic<int>& n) : n_(n) { ++n_; }
  ~InflightGuard() { --n_; }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  std::atomic<int>& n_;
};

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
class DnsProxy::TcpSession {
 public:
  TcpSession(DnsProxy& px, asio::ip::tcp::socket sock) : px_(px), sock_(std::move(sock)) {
    asio::error_code ec;
    client_ = sock_.remote_endpoint(ec).address();
  }

  static asio::awaitable<void> run(std::shared_ptr<TcpSession> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Deadline idle(ex, self->px_.config_.tcpIdleTimeout, [self] { closeQuietly(self->sock_); });
      uint8_t len[2];
      auto [lenEc, got] = co_await asio::async_read(self->sock_, asio::buffer(len), nothrow);
      if (lenEc) break;
      std::string wire(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
      auto [bodyEc, body] = co_await asio::async_read(self->sock_, asio::buffer(wire), nothrow);
      if (bodyEc) break;
      ++self->pending_;
      if (self->pending_ >= kMaxPipelined)
        co_await handle(self, std::move(wire));
      else
        asio::co_spawn(ex, handle(self, std::move(wire)), ignoreException);
    }
    self->readDone_ = true;
    self->closeWhenDone();
  }

 private:
  static asio::awaitable<void> handle(std::shared_ptr<TcpSession> self, std::string wire) {
    std::string answer = co_await self->px_.answer(std::move(wire), Transport::Tcp, self->client_);
    --self->pending_;
    if (!answer.empty()) self->out_.push_back(withLengthPrefix(answer));
    if (self->writing_) co_return;  // the writer picks it up
    self->writing_ = true;
    while (!self->out_.empty()) {
      std::string next = std::move(self->out_.front());
      self->out_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(next), nothrow);
      if (ec) {
        self->out_.clear();
        closeQuietly(self->sock_);
      }
    }
    self->writing_ = false;
    self->closeWhenDone();
  }

  void closeWhenDone() {
    if (readDone_ && pending_ == 0 && !writing_ && out_.empty()) closeQuietly(sock_);
  }

  DnsProxy& px_;
  asio::ip::tcp::socket sock_;
  asio::ip::address client_;
  std::deque<std::string> out_;
  int pending_ = 0;
  bool writing_ = false;
  bool readDone_ = false;
};

DnsProxy::DnsProxy(ProxyConfig config) : config_(std::move(config)) {}

Result<std::shared_ptr<DnsProxy>> DnsProxy::create(ProxyConfig config) {
  auto address = parseUpstreamAddress(config.upstream);
  if (!address) return address.error();
  std::shared_ptr<DnsProxy> px(new DnsProxy(std::move(config)));
  px->io_ = std::make_unique<asio::io_context>(1);
  px->pool_ = std::make_unique<asio::thread_pool>(2);
  px->bootstrap_ = std::make_unique<BootstrapResolver>(px->config_.bootstrap, px->config_.bootstrapTimeout);
  auto upstream = makeUpstream(*address, px->config_.upstreamOptions, *px->bootstrap_);
  if (!upstream) return upstream.error();
  px->upstream_ = std::move(*upstream);
  if (!px->config_.meshSuffix.empty()) {
    auto mesh = parseUpstreamAddress(px->config_.meshResolver);
    if (!mesh) return mesh.error().wrap("mesh resolver: ");
    px->mesh_ = std::make_unique<PlainUpstream>(mesh->host, mesh->port, false, px->config_.meshTimeout, *px->bootstrap_);
    px->config_.meshSuffix = normalizeName(px->config_.meshSuffix);
  }
  return px;
}

DnsProxy::~DnsProxy() { shutdown(); }

Result<void> DnsProxy::bind() {
  // With port 0 (tests) both listeners must end up on the same free port.
  for (int attempt = 0; attempt < 16; ++attempt) {
    asio::error_code ec;
    udp_ = std::make_unique<asio::ip::udp::socket>(*io_);
    asio::ip::udp::endpoint uep{config_.listenAddress, config_.listenPort};
    udp_->open(uep.protocol(), ec);
    if (!ec) udp_->bind(uep, ec);
    // Room for a burst of queries while the thread is busy (capped by the system).
    if (!ec) udp_->set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    if (ec) return Error("listen udp " + hostPort(config_.listenAddress, config_.listenPort) + ": bind: " + ec.message());
    udpBound_ = udp_->local_endpoint(ec);

    tcp_ = std::make_unique<asio::ip::tcp::acceptor>(*io_);
    asio::ip::tcp::endpoint tep{config_.listenAddress, udpBound_.port()};
    tcp_->open(tep.protocol(), ec);
    if (!ec) tcp_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_->bind(tep, ec);
    if (!ec) tcp_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      tcpBound_ = tcp_->local_endpoint(ec);
      return {};
    }
    closeQuietly(*udp_);
    if (config_.listenPort != 0 || ec != asio::error::address_in_use)
      return Error("listen tcp " + hostPort(config_.listenAddress, udpBound_.port()) + ": bind: " + ec.message());
  }
  return Error("listen: no free port for udp and tcp");
}

Result<void> DnsProxy::start() {
  if (started_ || stopped_) return Error("dns proxy already started");
  if (auto bound = bind(); !bound) return bound;
  started_ = true;
  asio::co_spawn(*io_, serveUdp(), ignoreException);
  asio::co_spawn(*io_, serveTcp(), ignoreException);
  thread_ = std::thread([this] { io_->run(); });
  return {};
}

void DnsProxy::shutdown(std::optional<Clock::time_point> deadline) {
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    asio::post(*io_, [this] {
      closeQuietly(*udp_);
      closeQuietly(*tcp_);
    });
    auto until = deadline.value_or(Clock::now() + kDefaultShutdownGrace);
    while (inflight_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_->stop();
    thread_.join();
  }
  // Order matters: nothing may post to io_ once it goes, and nothing bound
  // to it may outlive it.
  pool_->stop();
  pool_->join();
  if (upstream_) upstream_->close();
  if (mesh_) mesh_->close();
  udp_.reset();
  tcp_.reset();
  io_.reset();  // destroys the coroutine frames still waiting
}

asio::awaitable<void> DnsProxy::serveUdp() {
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxMessage);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await udp_->async_receive_from(asio::buffer(buf.get(), kMaxMessage), from, nothrow);
    if (ec) {
      if (!udp_->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;  // ICMP errors of earlier sends land here
    }
    asio::co_spawn(*io_, answerUdp(std::string(buf.get(), n), from), ignoreException);
  }
}

asio::awaitable<void> DnsProxy::answerUdp(std::string wire, asio::ip::udp::endpoint from) {
  std::string out = co_await answer(std::move(wire), Transport::Udp, from.address());
  if (out.empty() || !udp_->is_open()) co_return;
  co_await udp_->async_send_to(asio::buffer(out), from, nothrow);
}

asio::awaitable<void> DnsProxy::serveTcp() {
  for (;;) {
    auto [ec, sock] = co_await tcp_->async_accept(nothrow);
    if (ec) {
      if (!tcp_->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, for instance: breathe instead of spinning.
      asio::steady_timer pause(*io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto session = std::make_shared<TcpSession>(*this, std::move(sock));
    asio::co_spawn(*io_, TcpSession::run(std::move(session)), ignoreException);
  }
}

asio::awaitable<std::string> DnsProxy::answer(std::string wire, Transport transport, asio::ip::address client) {
  InflightGuard guard(inflight_);
  auto query = Message::parse(wire);
  if (!query) co_return Message::formerrFor(wire).value_or("");
  if (query->isResponse()) co_return "";
  DnsContext ctx{std::move(*query), std::nullopt, transport, client};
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
  bool mesh = mesh_ && nameUnder(normalizeName(ctx.query.questionName()), config_.meshSuffix);
  Upstream& up = mesh ? *mesh_ : *upstream_;
  std::string query = ctx.query.encode();
  auto wire = co_await up.exchange(std::move(query));
  if (!wire) co_return wire.error();
  if (wire->size() < kHeaderSize) co_return Error("upstream answer: too short");
  // The client's ID goes in before parsing, so that the bytes parsed are
  // the bytes sent on.
  (*wire)[0] = static_cast<char>(ctx.query.id() >> 8);
  (*wire)[1] = static_cast<char>(ctx.query.id() & 0xff);
  auto response = Message::parse(*wire);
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
