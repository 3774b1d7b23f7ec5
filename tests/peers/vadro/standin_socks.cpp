/*
 * Serves SOCKS5 with no authentication and the CONNECT command only. Each accepted client runs its
 * own coroutine: greeting, request, then either a direct dial (resolve, then connect within ten
 * seconds) or a CONNECT relayed through a configured upstream SOCKS5 server. A success reply is
 * sent only once the outbound socket is connected, and then bytes are copied both ways until both
 * directions end. Failures send a reply code and close the connection.
 */
#include "tests/peers/vadro/standin_socks.h"

#include "tests/peers/tcp_splice.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <variant>
#include <vector>

namespace ostrel::standin {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kDialLimit = 10s;

// SOCKS5 reply codes sent in the REP byte.
enum : uint8_t { kSucceeded = 0, kGeneralFailure = 1, kRefused = 5, kCommandNotSupported = 7, kAddressNotSupported = 8 };

asio::awaitable<bool> readExact(tcp::socket& s, void* data, size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), kAsTuple);
  // Short reads, end of stream and errors all yield false.
  co_return !ec && got == n;
}

asio::awaitable<void> sendReply(tcp::socket& s, uint8_t rep) {
  // VER, REP, RSV, then ATYP 1 with an all-zero IPv4 bound address and port: ten bytes in all.
  std::array<uint8_t, 10> reply{5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
  co_await asio::async_write(s, asio::buffer(reply), kAsTuple);
}

struct Request {
  uint8_t command = 0;
  std::string host;
  uint16_t port = 0;
  bool supported = true;
};

// VER CMD RSV ATYP DST.ADDR DST.PORT; nullopt when the client went away.
asio::awaitable<std::optional<Request>> readRequest(tcp::socket& s) {
  std::array<uint8_t, 4> head{};
  // The version byte must be 5, or the connection is dropped without a reply.
  if (!co_await readExact(s, head.data(), head.size()) || head[0] != 5) co_return std::nullopt;
  Request req;
  req.command = head[1];
  std::array<uint8_t, 256> addr{};
  // ATYP 1 carries four address bytes and ATYP 4 carries sixteen.
  if (head[3] == 1 || head[3] == 4) {
    size_t n = head[3] == 1 ? 4 : 16;
    if (!co_await readExact(s, addr.data(), n)) co_return std::nullopt;
    if (n == 4) {
      req.host = asio::ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(addr.begin(), 16, b.begin());
      req.host = asio::ip::address_v6(b).to_string();
    }
  } else if (head[3] == 3) {
    uint8_t len = 0;
    // A length byte is at most 255, so the name always fits in addr.
    if (!co_await readExact(s, &len, 1) || !co_await readExact(s, addr.data(), len)) co_return std::nullopt;
    req.host.assign(reinterpret_cast<const char*>(addr.data()), len);
  } else {
    // An unknown ATYP leaves the rest of the request unread, and serve answers with address not
    // supported.
    req.supported = false;
    co_return req;
  }
  std::array<uint8_t, 2> port{};
  if (!co_await readExact(s, port.data(), port.size())) co_return std::nullopt;
  // The port is big-endian: bytes 0x01 0xBB give 443.
  req.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return req;
}

asio::awaitable<std::optional<tcp::socket>> dial(const std::string& host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAsTuple);
  if (rec) co_return std::nullopt;
  tcp::socket upstream(ex);
  asio::steady_timer limit(ex, kDialLimit);
  // async_connect tries each resolved endpoint in turn; the timer bounds the whole attempt, and
  // whichever operation finishes first cancels the other.
  auto outcome = co_await (asio::async_connect(upstream, endpoints, kAsTuple) || limit.async_wait(kAsTuple));
  // Index 1 means the timer won; a connect error also counts as failure.
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
  co_return std::move(upstream);
}

// A CONNECT to host:port through the SOCKS5 server at upstream; the socket
// once the upstream has answered success, else the failure code to pass on.
asio::awaitable<std::variant<tcp::socket, uint8_t>> dialVia(const SocksUpstream& upstream, const Request& req) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  // The upstream host must be an IP literal, since it is never resolved.
  auto ip = asio::ip::make_address(upstream.host, ec);
  if (ec) co_return uint8_t(kGeneralFailure);
  tcp::socket s(ex);
  asio::steady_timer limit(ex, kDialLimit);
  auto outcome = co_await (s.async_connect(tcp::endpoint(ip, upstream.port), kAsTuple) || limit.async_wait(kAsTuple));
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return uint8_t(kGeneralFailure);
  // The greeting alone first: servers may read it in one piece and drop
  // whatever came with it.
  std::array<uint8_t, 3> greeting{5, 1, 0};
  std::array<uint8_t, 2> choice{};
  auto [gec, sent] = co_await asio::async_write(s, asio::buffer(greeting), kAsTuple);
  // Only method 0 (no authentication) is offered, and the upstream must pick it.
  if (gec || !co_await readExact(s, choice.data(), 2) || choice[1] != 0) co_return uint8_t(kGeneralFailure);
  std::vector<uint8_t> out{5, 1, 0};
  asio::ip::address literal = asio::ip::make_address(req.host, ec);
  // A host that does not parse as an address goes out as ATYP 3: "example.com" becomes 3, 11, then
  // its eleven bytes.
  if (ec) {
    out.insert(out.end(), {3, static_cast<uint8_t>(req.host.size())});
    out.insert(out.end(), req.host.begin(), req.host.end());
  } else if (literal.is_v4()) {
    auto b = literal.to_v4().to_bytes();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = literal.to_v6().to_bytes();
    out.push_back(4);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), {static_cast<uint8_t>(req.port >> 8), static_cast<uint8_t>(req.port & 0xFF)});
  auto [wec, written] = co_await asio::async_write(s, asio::buffer(out), kAsTuple);
  std::array<uint8_t, 4> head{};
  if (wec || !co_await readExact(s, head.data(), 4)) co_return uint8_t(kGeneralFailure);
  // The bound address that ends the answer.
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  std::array<uint8_t, 258> tail{};
  if (head[3] == 3) {
    uint8_t len = 0;
    if (!co_await readExact(s, &len, 1)) co_return uint8_t(kGeneralFailure);
    rest = size_t(len) + 2;
  }
  if (rest == 0 || !co_await readExact(s, tail.data(), rest)) co_return uint8_t(kGeneralFailure);
  // The whole answer is read even on failure, and the upstream's own REP code is passed to the
  // client.
  if (head[1] != kSucceeded) co_return head[1];
  co_return std::move(s);
}


}  // namespace

SocksServer::SocksServer(asio::io_context& io, std::function<void()> onAccept, std::optional<SocksUpstream> upstream)
    : io_(io), acceptor_(io), onAccept_(std::move(onAccept)), upstream_(std::move(upstream)) {}

Result<void> SocksServer::listen(const std::string& address, uint16_t port) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error("listen tcp " + address + ":" + std::to_string(port) + ": invalid address");
  tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // An address already in use gets fixed wording; other errors carry the system message.
    std::string what = ec == asio::error::address_in_use ? "bind: address already in use" : ec.message();
    return Error("listen tcp " + address + ":" + std::to_string(port) + ": " + what);
  }
  // The accept loop starts only once the socket is listening.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  return {};
}

asio::awaitable<void> SocksServer::acceptLoop() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) {
      // A closed acceptor aborts the pending accept and ends the loop; other accept errors are
      // skipped.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (onAccept_) onAccept_();
    asio::co_spawn(io_, serve(std::move(client)), asio::detached);
  }
}

asio::awaitable<void> SocksServer::serve(tcp::socket client) {
  std::array<uint8_t, 2> greeting{};
  std::array<uint8_t, 255> methods{};
  if (!co_await readExact(client, greeting.data(), 2) || greeting[0] != 5 ||
      !co_await readExact(client, methods.data(), greeting[1]))
    co_return;
  // Only the first NMETHODS bytes are searched for method 0; NMETHODS is at most 255, so it fits
  // the array.
  bool noAuth = std::find(methods.begin(), methods.begin() + greeting[1], 0) != methods.begin() + greeting[1];
  // 0xFF tells the client that none of its methods is acceptable, and the connection then closes.
  std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(noAuth ? 0 : 0xFF)};
  co_await asio::async_write(client, asio::buffer(choice), kAsTuple);
  if (!noAuth) co_return;

  auto req = co_await readRequest(client);
  if (!req) co_return;
  if (!req->supported) co_return co_await sendReply(client, kAddressNotSupported);
  if (req->command != 1) co_return co_await sendReply(client, kCommandNotSupported);
  if (upstream_) {
    // When the upstream reports it is not open, the client gets a general failure without any
    // dial.
    if (!upstream_->open()) co_return co_await sendReply(client, kGeneralFailure);
    auto via = co_await dialVia(*upstream_, *req);
    if (via.index() == 1) co_return co_await sendReply(client, std::get<1>(via));
    co_await sendReply(client, kSucceeded);
    // Both copies run at once and the await ends when both have ended; each copy shuts the sending
    // side of its destination, so a half-close passes through.
    co_await (peers::copyStream(client, std::get<0>(via)) && peers::copyStream(std::get<0>(via), client));
    co_return;
  }
  auto upstream = co_await dial(req->host, req->port);
  // Any resolve failure, connect error or timeout is reported as connection refused.
  if (!upstream) co_return co_await sendReply(client, kRefused);
  co_await sendReply(client, kSucceeded);
  co_await (peers::copyStream(client, *upstream) && peers::copyStream(*upstream, client));
}

}  // namespace ostrel::standin
