#include "app/proxy/proxy_io.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace ostrel::app {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The coroutine waits on a timer that the answer cancels; the deadline, or
// the connection given up (its cancellation ends the wait), withdraws the
// lookup instead.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  std::vector<asio::ip::address> addresses;
};

// Withdraws the lookup unless it was answered, also when the coroutine's
// frame goes without resuming.
struct Withdrawal {
  NameResolver& resolver;
  NameResolver::Ticket ticket;
  const Lookup& state;
  ~Withdrawal() {
    if (!state.done) resolver.withdraw(ticket);
  }
};

asio::awaitable<std::vector<tcp::endpoint>> lookup(LoopbackServer& server, const std::string& host, uint16_t port,
                                                   bool ipv4Only, Clock::time_point deadline) {
  auto state = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  state->timer.expires_at(deadline);
  auto ticket = server.resolver().lookUp(host, ipv4Only, [state](std::vector<asio::ip::address> addresses) {
    asio::post(state->timer.get_executor(), [state, addresses = std::move(addresses)]() mutable {
      state->addresses = std::move(addresses);
      state->done = true;
      state->timer.cancel();
    });
  });
  {
    Withdrawal withdrawal{server.resolver(), ticket, *state};
    co_await state->timer.async_wait(kAsTuple);
  }
  std::vector<tcp::endpoint> endpoints;
  if (state->done)
    for (const auto& a : state->addresses) endpoints.emplace_back(a, port);
  co_return endpoints;
}

// A pump that never waits would keep its worker from every other connection
// on it; after this many bytes it lets them run.
constexpr size_t kYieldBytes = 262144;

struct Tunnel {
  Tunnel(std::shared_ptr<LoopbackServer::Client> c, tcp::socket u, std::unique_ptr<StreamFilter> f,
         std::unique_ptr<StreamFilter> a)
      : owner(std::move(c)),
        client(owner->socket),
        upstream(std::move(u)),
        filter(std::move(f)),
        answer(std::move(a)) {}
  void close() {
    asio::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
  // One direction is over: a clean end of stream is passed on as a
  // half-close; a failure, or the end of both, closes the tunnel.
  void ended(bool fromClient, bool endOfStream) {
    const bool upstreamDone = !fromClient && endOfStream && filter && filter->complete();
    if (!endOfStream || --running == 0 || upstreamDone) return close();
    asio::error_code ignored;
    (fromClient ? upstream : client).shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::shared_ptr<LoopbackServer::Client> owner;
  tcp::socket& client;
  tcp::socket upstream;
  std::unique_ptr<StreamFilter> filter;  // of the client's bytes
  std::unique_ptr<StreamFilter> answer;  // of the destination's bytes
  int running = 2;  // directions not yet ended
};

// What one direction keeps of a chunk its peer did not take at once. Up to
// the allowance the room is its own; beyond it, a share of the server's
// budget. A read never takes more than the room, so whatever the peer leaves
// of a chunk fits and no byte is dropped; with the budget spent, a direction
// reads its allowance at a time. The buffer stays from chunk to chunk while
// the source has more, and goes back with the share once the source is
// drained: a quiet direction keeps nothing.
class Backlog {
 public:
  explicit Backlog(TunnelRoom& room) : room_(room), share_(room.budget) {}
  ~Backlog() { release(); }
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // The most the next read may take, up to `want`.
  size_t roomFor(size_t want) {
    const size_t own = room_.allowance;
    if (want > own + share_.held() && !share_.growTo(want - own)) {
      // Short of that, what is left (unless another direction takes it first).
      (void)share_.growTo(share_.held() + room_.budget.left());
    }
    return std::min(want, own + share_.held());
  }
  // The rest of a chunk read within roomFor(), kept until it is handed on.
  std::string_view keep(std::string_view rest) {
    if (rest.size() > capacity_) {
      // The whole room at once: the next chunks fit without another allocation.
      const size_t room = room_.allowance + share_.held();
      buffer_ = std::make_unique_for_overwrite<char[]>(room);
      room_.held += room - capacity_;
      capacity_ = room;
    }
    std::memcpy(buffer_.get(), rest.data(), rest.size());
    return {buffer_.get(), rest.size()};
  }
  void release() {
    buffer_.reset();
    room_.held -= capacity_;
    capacity_ = 0;
    share_.release();
  }

 private:
  TunnelRoom& room_;
  ByteBudget::Share share_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

asio::awaitable<void> pump(std::shared_ptr<Tunnel> t, std::span<char> scratch, bool fromClient, TunnelRoom& room) {
  tcp::socket& from = fromClient ? t->client : t->upstream;
  tcp::socket& to = fromClient ? t->upstream : t->client;
  Backlog backlog(room);
  size_t sinceYield = 0;
  bool endOfStream = false;
  for (;;) {
    if (sinceYield >= kYieldBytes) {
      sinceYield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    asio::error_code ec;
    size_t n = from.read_some(asio::buffer(scratch.data(), backlog.roomFor(scratch.size())), ec);
    if (ec == asio::error::would_block) {
      backlog.release();
      sinceYield = 0;
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kAsTuple);
      if (wec) break;
      continue;
    }
    if (ec) {
      endOfStream = ec == asio::error::eof;
      break;
    }
    if (!t->owner->heard()) break;  // given up for a newcomer
    sinceYield += n;
    std::string_view chunk(scratch.data(), n);
    StreamFilter* filter = fromClient ? t->filter.get() : t->answer.get();
    if (filter) {
      long keep = filter->take(chunk);
      if (keep < 0) break;
      chunk = chunk.substr(0, static_cast<size_t>(keep));
    }
    const bool answered = !fromClient && filter && filter->complete();
    if (!chunk.empty()) {
      size_t written = to.write_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) written = 0, ec.clear();
      if (ec) break;
      if (written < chunk.size()) {
        // scratch is shared with every other pump of the worker: keep the rest before suspending.
        if (!co_await writeAll(to, backlog.keep(chunk.substr(written)))) break;
        sinceYield = 0;
      }
    }
    // The destination's answer is over, handed on: as its end of stream.
    if (answered) {
      endOfStream = true;
      break;
    }
  }
  t->ended(fromClient, endOfStream);
}

}  // namespace

Deadline::Deadline(tcp::socket& socket, Clock::time_point at)
    : timer_(socket.get_executor(), at), state_(std::make_shared<State>(State::Armed)) {
  timer_.async_wait([state = state_, &socket](const asio::error_code& ec) {
    if (ec || *state != State::Armed) return;
    *state = State::Expired;
    asio::error_code ignored;
    socket.close(ignored);
  });
}

Deadline::~Deadline() {
  if (*state_ == State::Armed) *state_ = State::Disarmed;
  timer_.cancel();
}

asio::awaitable<std::optional<tcp::socket>> dialTcp(LoopbackServer& server, std::string host, uint16_t port,
                                                    DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!(literal.is_v6() && options.ipv4Only)) endpoints.emplace_back(literal, port);
  } else {
    endpoints = co_await lookup(server, host, port, options.ipv4Only, options.deadline);
  }
  if (endpoints.empty()) co_return std::nullopt;

  asio::steady_timer pause(ex);
  for (;;) {
    bool refused = false;
    for (const auto& ep : endpoints) {
      if (Clock::now() >= options.deadline) co_return std::nullopt;
      tcp::socket socket(ex);
      Deadline deadline(socket, options.deadline);
      auto [cec] = co_await socket.async_connect(ep, kAsTuple);
      if (!cec && !deadline.expired()) {
        socket.set_option(tcp::no_delay(true), ec);
        co_return std::move(socket);
      }
      refused = refused || cec == asio::error::connection_refused;
    }
    if (!options.retryRefused || !refused || Clock::now() + 50ms >= options.deadline) co_return std::nullopt;
    pause.expires_after(50ms);
    co_await pause.async_wait(kAsTuple);
  }
}

asio::awaitable<bool> readExact(tcp::socket& s, std::span<uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), kAsTuple);
  co_return !ec && n == out.size();
}

asio::awaitable<bool> writeAll(tcp::socket& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  co_return !ec;
}

asio::awaitable<bool> writeAll(tcp::socket& s, std::span<const uint8_t> bytes) {
  return writeAll(s, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void relayBoth(LoopbackServer& server, std::shared_ptr<LoopbackServer::Client> client, tcp::socket upstream,
               std::unique_ptr<StreamFilter> request, std::unique_ptr<StreamFilter> answer) {
  asio::error_code ec;
  client->socket.non_blocking(true, ec);
  upstream.non_blocking(true, ec);
  auto ex = client->socket.get_executor();
  std::span<char> scratch = server.scratch(ex);
  auto t = std::make_shared<Tunnel>(std::move(client), std::move(upstream), std::move(request), std::move(answer));
  asio::co_spawn(ex, pump(t, scratch, true, server.tunnelRoom()), asio::detached);
  asio::co_spawn(ex, pump(t, scratch, false, server.tunnelRoom()), asio::detached);
}

}  // namespace ostrel::app
