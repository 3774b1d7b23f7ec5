// Carrying one TCP connection's bytes to another, for the peers that relay
// (the stand-in engine's SOCKS server, the port relay).
#pragma once

#include <array>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace ostrel::peers {

// Copies until the source ends, then ends the destination's sending side.
inline asio::awaitable<void> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asTuple);
    if (wec) break;
  }
  asio::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace ostrel::peers
