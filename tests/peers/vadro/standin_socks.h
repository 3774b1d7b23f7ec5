// The stand-in engine's SOCKS5 server: CONNECT without authentication, every
// destination dialled directly from this machine, or, with an upstream,
// asked of a SOCKS5 server on the service's side while the link to the
// service is up (and refused while it is down).
#pragma once

// The standard headers first: asio reads the library's features from them,
// and every file of this program must see the same asio.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio.hpp>

#include "common/result.h"

namespace ostrel::standin {

struct SocksUpstream {
  std::string host;  // numeric
  uint16_t port = 0;
  std::function<bool()> open;  // whether connections may go now
};

class SocksServer {
 public:
  // onAccept runs on the io thread for every accepted connection.
  SocksServer(asio::io_context& io, std::function<void()> onAccept, std::optional<SocksUpstream> upstream = {});

  // Binds address:port; the error text is the system's, as Go prints it.
  Result<void> listen(const std::string& address, uint16_t port);

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket client);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void()> onAccept_;
  std::optional<SocksUpstream> upstream_;
};

}  // namespace ostrel::standin
