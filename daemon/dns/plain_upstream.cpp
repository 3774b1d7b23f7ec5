#include "daemon/dns/plain_upstream.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/datagram_batch.h"
#include "daemon/dns/dns_message.h"

namespace ostrel::daemon::dns {

namespace {

// Answers taken from a shared socket with one call.
constexpr size_t kAnswerBatch = 16;

std::string endpointText(const auto& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

uint16_t wireId(const char* wire) {
  return static_cast<uint16_t>((static_cast<uint8_t>(wire[0]) << 8) | static_cast<uint8_t>(wire[1]));
}

void setWireId(std::string& wire, uint16_t id) {
  wire[0] = static_cast<char>(id >> 8);
  wire[1] = static_cast<char>(id & 0xff);
}

Error ioError(const char* net, const std::string& where, const asio::error_code& ec, const Deadline& dl) {
  std::string why = dl.expired() ? "i/o timeout" : ec.message();
  return Error(std::string(net) + " " + where + ": " + why);
}

}  // namespace

uint16_t randomId() {
  // GnuTLS's generator runs in user space; arc4random here costs a system
  // call per ID. Drawn a few dozen at a time.
  static thread_local uint16_t ids[32];
  static thread_local size_t left = 0;
  if (left == 0) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, ids, sizeof ids) != 0) return static_cast<uint16_t>(arc4random_uniform(65536));
    left = std::size(ids);
  }
  return ids[--left];
}

std::string withLengthPrefix(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<char>(message.size() >> 8));
  out.push_back(static_cast<char>(message.size() & 0xff));
  out.append(message);
  return out;
}

asio::awaitable<Result<std::string>> udpExchange(asio::ip::udp::endpoint server, std::string query,
                                                 Duration timeout) {
  std::string where = endpointText(server);
  if (query.size() < kHeaderSize) co_return Error("udp " + where + ": query too short");
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  sock->open(server.protocol(), ec);
  if (!ec) sock->connect(server, ec);  // only the server's datagrams reach us
  if (ec) co_return Error("udp " + where + ": " + ec.message());

  uint16_t id = randomId();
  setWireId(query, id);
  Deadline dl(ex, timeout, [sock] { closeQuietly(*sock); });
  auto [sendEc, sent] = co_await sock->async_send(asio::buffer(query), nothrow);
  if (sendEc) co_return ioError("udp", where, sendEc, dl);

  // Wait, then read into the thread's one buffer: no 64 KiB per query.
  static thread_local auto buf = std::make_unique_for_overwrite<char[]>(kMaxMessage);
  for (;;) {
    auto [waitEc] = co_await sock->async_wait(asio::socket_base::wait_read, nothrow);
    if (waitEc) co_return ioError("udp", where, waitEc, dl);
    asio::error_code recvEc;
    size_t n = sock->receive(asio::buffer(buf.get(), kMaxMessage), 0, recvEc);
    if (recvEc == asio::error::would_block || recvEc == asio::error::try_again) continue;
    if (recvEc) co_return ioError("udp", where, recvEc, dl);
    if (n < kHeaderSize || wireId(buf.get()) != id) continue;  // stray or spoofed
    co_return std::string(buf.get(), n);
  }
}

asio::awaitable<Result<std::string>> tcpExchange(asio::ip::tcp::endpoint server, std::string query,
                                                 Duration timeout) {
  std::string where = endpointText(server);
  if (query.size() < kHeaderSize || query.size() > kMaxMessage) co_return Error("tcp " + where + ": bad query size");
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  Deadline dl(ex, timeout, [sock] { closeQuietly(*sock); });

  uint16_t id = randomId();
  setWireId(query, id);
  auto [connEc] = co_await sock->async_connect(server, nothrow);
  if (connEc) co_return ioError("tcp", where, connEc, dl);
  std::string framed = withLengthPrefix(query);
  auto [writeEc, written] = co_await asio::async_write(*sock, asio::buffer(framed), nothrow);
  if (writeEc) co_return ioError("tcp", where, writeEc, dl);

  for (;;) {
    uint8_t len[2];
    auto [lenEc, got] = co_await asio::async_read(*sock, asio::buffer(len), nothrow);
    if (lenEc) co_return ioError("tcp", where, lenEc, dl);
    std::string answer(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    auto [bodyEc, body] = co_await asio::async_read(*sock, asio::buffer(answer), nothrow);
    if (bodyEc) co_return ioError("tcp", where, bodyEc, dl);
    if (answer.size() >= kHeaderSize && wireId(answer.data()) == id) co_return answer;
  }
}

// A query waiting on a shared socket: its timer runs out at the deadline,
// or is cancelled by the reader when the answer (or a socket error) is in.
// Only the query itself takes its entry out of the pending map.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, Duration timeout) : timer(ex, timeout) {}
  asio::steady_timer timer;
  std::optional<std::string> answer;
  asio::error_code error;
  bool done = false;  // answer or error in: later datagrams with its ID are dropped
};

struct PlainUpstream::SharedSocket {
  SharedSocket(const asio::any_io_executor& ex, asio::ip::udp::endpoint to) : sock(ex), server(to) {
    used.reserve(kUdpSocketUses);
  }
  ~SharedSocket() { closeQuietly(sock); }

  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint server;
  std::unordered_map<uint16_t, Waiter*> pending;  // by the ID sent, until its query ends
  // Every ID sent on this socket: none goes out twice, so a late or repeated
  // answer can never pass for a newer query's.
  std::vector<uint16_t> used;
  bool reading = false;
  bool broken = false;
};

namespace {

void finish(Waiter& w) {
  w.done = true;
  w.timer.cancel();
}

void failAll(PlainUpstream::SharedSocket& s, const asio::error_code& ec) {
  s.broken = true;
  for (auto& [id, w] : s.pending) {
    if (w->done) continue;
    w->error = ec;
    finish(*w);
  }
}

// Reads answers for as long as queries wait on the socket and hands each to
// the query with its ID; anything else is dropped. A wake-up takes every
// answer queued by then.
asio::awaitable<void> readAnswers(std::shared_ptr<PlainUpstream::SharedSocket> s) {
  static thread_local DatagramBatch batch(kAnswerBatch, kMaxMessage);
  while (!s->pending.empty()) {
    auto [waitEc] = co_await s->sock.async_wait(asio::socket_base::wait_read, nothrow);
    if (waitEc == asio::error::operation_aborted) continue;  // the last one gave up, or a new one came
    if (waitEc) {
      failAll(*s, waitEc);
      break;
    }
    for (size_t n = batch.slots(); n == batch.slots();) {
      std::error_code ec;
      n = batch.receive(s->sock.native_handle(), ec);
      if (ec) {  // an ICMP error of this connected socket: nobody will answer
        failAll(*s, ec);
        s->reading = false;
        co_return;
      }
      for (size_t i = 0; i < n; ++i) {
        std::string_view answer = batch.data(i);
        if (answer.size() < kHeaderSize) continue;
        auto it = s->pending.find(wireId(answer.data()));
        if (it == s->pending.end() || it->second->done) continue;  // late, repeated, stray or spoofed
        it->second->answer.emplace(answer);
        finish(*it->second);
      }
    }
  }
  s->reading = false;
}

void ignoreException(std::exception_ptr) {}

}  // namespace

std::shared_ptr<PlainUpstream::SharedSocket> PlainUpstream::socketFor(const asio::any_io_executor& ex,
                                                                       const asio::ip::udp::endpoint& server) {
  if (socket_ && !socket_->broken && socket_->used.size() < kUdpSocketUses && socket_->server == server) return socket_;
  auto s = std::make_shared<SharedSocket>(ex, server);
  asio::error_code ec;
  s->sock.open(server.protocol(), ec);
  if (!ec) s->sock.connect(server, ec);
  if (ec) return nullptr;
  s->sock.non_blocking(true);
  socket_ = s;  // a retired socket lives on while its queries wait
  return s;
}

asio::awaitable<Result<std::string>> PlainUpstream::udp(asio::ip::udp::endpoint server, std::string query) {
  if (query.size() < kHeaderSize) co_return Error("udp " + endpointText(server) + ": query too short");
  auto ex = co_await asio::this_coro::executor;
  auto s = socketFor(ex, server);
  if (!s) co_return Error("udp " + endpointText(server) + ": cannot open a socket");
  // At most kUdpSocketUses IDs are ever taken on one socket: a free one is near.
  uint16_t id = nextId_();
  while (std::find(s->used.begin(), s->used.end(), id) != s->used.end()) id = nextId_();
  s->used.push_back(id);
  setWireId(query, id);

  // Taken before the send, which may wait: no other query may draw it meanwhile.
  Waiter w(ex, timeout_);
  s->pending.emplace(id, &w);
  asio::error_code ec;
  s->sock.send(asio::buffer(query), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [sendEc, sent] = co_await s->sock.async_send(asio::buffer(query), nothrow);
    ec = sendEc;
  }
  if (ec) {
    s->broken = true;
  } else if (!s->reading && !w.done) {
    s->reading = true;
    asio::co_spawn(ex, readAnswers(s), ignoreException);
  }
  if (!ec && !w.done) co_await w.timer.async_wait(nothrow);
  s->pending.erase(id);
  // Nobody waits any more: the reader need not either.
  if (s->pending.empty() && s->reading) {
    asio::error_code ignored;
    s->sock.cancel(ignored);
  }
  if (ec) co_return Error("udp " + endpointText(server) + ": " + ec.message());
  if (w.answer) co_return std::move(*w.answer);
  if (w.error) co_return Error("udp " + endpointText(server) + ": " + w.error.message());
  co_return Error("udp " + endpointText(server) + ": i/o timeout");
}

PlainUpstream::PlainUpstream(std::string host, uint16_t port, bool tcpOnly, Duration timeout,
                             BootstrapResolver& bootstrap)
    : host_(std::move(host)), port_(port), tcpOnly_(tcpOnly), timeout_(timeout), bootstrap_(bootstrap) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host_, ec);
  if (!ec) literal_ = literal;
}

asio::awaitable<Result<std::string>> PlainUpstream::exchange(std::string query) {
  asio::ip::address addr;
  if (literal_) {
    addr = *literal_;
  } else {
    auto addrs = co_await bootstrap_.resolve(host_);
    if (!addrs) co_return addrs.error();
    addr = addrs->front();
  }
  if (tcpOnly_) co_return co_await tcpExchange({addr, port_}, std::move(query), timeout_);

  auto answer = co_await udp({addr, port_}, query);
  if (!answer) co_return answer;
  bool truncated = static_cast<uint8_t>((*answer)[2]) & 0x02;  // TC in the header
  if (truncated) co_return co_await tcpExchange({addr, port_}, std::move(query), timeout_);
  co_return answer;
}

}  // namespace ostrel::daemon::dns
