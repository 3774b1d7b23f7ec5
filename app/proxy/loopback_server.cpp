#include "app/proxy/loopback_server.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <string>

namespace ostrel::app {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kScratchBytes = 262144;

// A few workers: enough that one busy connection cannot hold up the rest and
// that many connections share the cores, few enough for a menu-bar app.
size_t defaultWorkers() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

bool transientAcceptError(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// IPv6 loopback may be switched off on a machine; IPv4 is enough then.
bool v6Unavailable(const asio::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
}

std::shared_ptr<tcp::acceptor> bindOne(asio::io_context& io, const tcp::endpoint& ep, asio::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  acceptor->open(ep.protocol(), ec);
  if (ec) return nullptr;
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return ec ? nullptr : acceptor;
}

struct PendingListen {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<uint16_t>> result;
  bool abandoned = false;
};

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, size_t ioThreads, ConnectionCap::Limits cap, TunnelLimits tunnels)
    : handler_(std::move(handler)), cap_(cap), tunnelRoom_(tunnels) {
  const size_t count = ioThreads ? ioThreads : defaultWorkers();
  for (size_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->scratch.resize(kScratchBytes);
    w->thread = std::thread([io = &w->io] { io->run(); });
    workers_.push_back(std::move(w));
  }
  listenerThread_ = std::thread([this] { listenerIo_.run(); });
}

LoopbackServer::~LoopbackServer() {
  listenerIo_.stop();
  listenerThread_.join();
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) w->thread.join();
  // The resolver posts its answers into the workers; it must be done before they go.
  resolver_.stop();
  // The connections end with their workers, while the cap and the listener's
  // io (where their ends are told) are still there.
  workers_.clear();
}

LoopbackServer::Client::Client(LoopbackServer& server, Worker& worker)
    : socket(worker.io), server_(server), workerConnections_(worker.connections) {
  ++workerConnections_;
}

LoopbackServer::Client::~Client() {
  asio::error_code ignored;
  socket.close(ignored);
  if (place_) {
    place_.reset();
    server_.placeLeft();
  }
  --workerConnections_;
}

void LoopbackServer::Client::giveUp() {
  cancelHandler_.emit(asio::cancellation_type::terminal);
  asio::error_code ignored;
  socket.close(ignored);
}

void LoopbackServer::placeLeft() {
  if (waitingForRoom_ == 0) return;
  asio::post(listenerIo_, [this] {
    for (auto* t : roomWaits_) t->cancel();
  });
}

LoopbackServer::Worker& LoopbackServer::workerOf(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  for (auto& w : workers_)
    if (&w->io == &context) return *w;
  std::abort();  // only this server's sockets come here
}

std::span<char> LoopbackServer::scratch(const asio::any_io_executor& ex) { return workerOf(ex).scratch; }

LoopbackServer::Worker& LoopbackServer::leastBusy() {
  Worker* best = workers_.front().get();
  for (auto& w : workers_)
    if (w->connections < best->connections) best = w.get();
  return *best;
}

Result<std::pair<uint16_t, LoopbackServer::Acceptors>> LoopbackServer::bindLoopback(uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    asio::error_code ec;
    auto v4 = bindOne(listenerIo_, {asio::ip::address_v4::loopback(), port}, ec);
    if (!v4) return Error(ec.message(), kBindFailed);
    uint16_t bound = v4->local_endpoint(ec).port();
    auto v6 = bindOne(listenerIo_, {asio::ip::address_v6::loopback(), bound}, ec);
    if (v6) return std::pair{bound, Acceptors{v4, v6}};
    if (v6Unavailable(ec)) return std::pair{bound, Acceptors{v4}};
    // A free IPv4 port may be taken on ::1; with port 0 another one will do.
    if (port != 0 || attempt == 4) return Error(ec.message(), kBindFailed);
  }
}

Result<uint16_t> LoopbackServer::listen(int port, std::chrono::milliseconds limit) {
  if (port < 0 || port > 65535) return Error("bad port " + std::to_string(port), kBadPort);
  auto pending = std::make_shared<PendingListen>();
  asio::post(listenerIo_, [this, pending, port] {
    auto bound = bindLoopback(static_cast<uint16_t>(port));
    std::lock_guard lock(pending->mu);
    if (pending->abandoned) return;  // the acceptors close as they go out of scope
    if (!bound) {
      pending->result = bound.error();
    } else {
      for (auto& a : acceptors_) a->close();
      acceptors_ = std::move(bound->second);
      for (auto& a : acceptors_) asio::co_spawn(listenerIo_, acceptLoop(a), asio::detached);
      pending->result = bound->first;
    }
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, limit, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return Error("", kNotReady);
  }
  return *pending->result;
}

void LoopbackServer::close() {
  asio::post(listenerIo_, [this] {
    for (auto& a : acceptors_) a->close();
    acceptors_.clear();
    for (auto* t : roomWaits_) t->cancel();
  });
}

std::shared_ptr<LoopbackServer::Client> LoopbackServer::admit(std::chrono::nanoseconds& retryIn) {
  // The worker is chosen once the connection is there, by the load of that moment.
  Worker& worker = leastBusy();
  auto client = std::make_shared<Client>(*this, worker);
  // Runs on this thread, at a later admission; the socket is the worker's.
  auto giveUp = [weak = std::weak_ptr<Client>(client), ex = worker.io.get_executor()] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->giveUp();
    });
  };
  auto admission = cap_.admit(std::move(giveUp));
  if (!admission.place) {
    retryIn = admission.retryIn;
    return nullptr;
  }
  client->place_ = std::move(admission.place);
  return client;
}

asio::awaitable<void> LoopbackServer::waitForRoom(std::chrono::nanoseconds limit) {
  asio::steady_timer room(listenerIo_);
  room.expires_after(limit);
  roomWaits_.push_back(&room);
  co_await room.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::erase(roomWaits_, &room);
}

asio::awaitable<void> LoopbackServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  asio::steady_timer backoff(listenerIo_);
  for (;;) {
    auto [ec, accepted] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open() || !transientAcceptError(ec)) co_return;
      // Out of descriptors: give connections time to end instead of spinning.
      backoff.expires_after(50ms);
      co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    // At the cap the connection waits for a place here, and the ones behind
    // it in the listen queue; one that ends meanwhile is served only to find
    // its end.
    std::shared_ptr<Client> client;
    std::chrono::nanoseconds retryIn{0};
    ++waitingForRoom_;  // from here a place that leaves wakes this loop
    while (!(client = admit(retryIn))) {
      co_await waitForRoom(retryIn);
      if (!acceptor->is_open()) {
        --waitingForRoom_;
        co_return;  // closed: `accepted` closes with the frame
      }
    }
    --waitingForRoom_;
    asio::error_code err;
    const tcp protocol = accepted.local_endpoint(err).protocol();
    if (err) continue;  // the connection closes with `accepted`
    const int fd = accepted.release(err);
    if (err) continue;
    if (client->socket.assign(protocol, fd, err); err) {
      ::close(fd);
      continue;
    }
    client->socket.set_option(tcp::no_delay(true), err);
    auto ex = client->socket.get_executor();
    auto slot = client->cancelHandler_.slot();
    // The client outlives its handler's completion, which clears the slot.
    asio::co_spawn(ex, handler_(client), asio::bind_cancellation_slot(slot, [client](std::exception_ptr) {}));
  }
}

}  // namespace ostrel::app
