#include "tests/peers/vadro/standin_socks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace ostrel::standin {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kDialLimit = 10s;

enum : uint8_t { kSucceeded = 0, kGeneralFailure = 1, kRefused = 5, kCommandNotSupported = 7, kAddressNotSupported = 8 };

asio::awaitable<bool> readExact(tcp::socket& s, void* data, size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), kAsTuple);
  co_return !ec && got == n;
}

asio::awaitable<void> sendReply(tcp::socket& s, uint8_t rep) {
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
  if (!co_await readExact(s, head.data(), head.size()) || head[0] != 5) co_return std::nullopt;
  Request req;
  req.command = head[1];
  std::array<uint8_t, 256> addr{};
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
    if (!co_await readExact(s, &len, 1) || !co_await readExact(s, addr.data(), len)) co_return std::nullopt;
    req.host.assign(reinterpret_cast<const char*>(addr.data()), len);
  } else {
    req.supported = false;
    co_return req;
  }
  std::array<uint8_t, 2> port{};
  if (!co_await readExact(s, port.data(), port.size())) co_return std::nullopt;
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
  auto outcome = co_await (asio::async_connect(upstream, endpoints, kAsTuple) || limit.async_wait(kAsTuple));
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
  co_return std::move(upstream);
}

// Copies until the source ends, then ends the destination's sending side.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAsTuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

SocksServer::SocksServer(asio::io_context& io, std::function<void()> onAccept)
    : io_(io), acceptor_(io), onAccept_(std::move(onAccept)) {}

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
    std::string what = ec == asio::error::address_in_use ? "bind: address already in use" : ec.message();
    return Error("listen tcp " + address + ":" + std::to_string(port) + ": " + what);
  }
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  return {};
}

asio::awaitable<void> SocksServer::acceptLoop() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) {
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
  bool noAuth = std::find(methods.begin(), methods.begin() + greeting[1], 0) != methods.begin() + greeting[1];
  std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(noAuth ? 0 : 0xFF)};
  co_await asio::async_write(client, asio::buffer(choice), kAsTuple);
  if (!noAuth) co_return;

  auto req = co_await readRequest(client);
  if (!req) co_return;
  if (!req->supported) co_return co_await sendReply(client, kAddressNotSupported);
  if (req->command != 1) co_return co_await sendReply(client, kCommandNotSupported);
  auto upstream = co_await dial(req->host, req->port);
  if (!upstream) co_return co_await sendReply(client, kRefused);
  co_await sendReply(client, kSucceeded);
  co_await (copy(client, *upstream) && copy(*upstream, client));
}

}  // namespace ostrel::standin
