#include "app/proxy/socks_gateway.h"

#include <array>
#include <string>
#include <vector>

#include "app/proxy/proxy_io.h"
#include "common/text.h"

namespace ostrel::app {

using asio::ip::tcp;

namespace {

// A piece of the request, whole; the client is heard from with it. False
// too once its place was given up.
asio::awaitable<bool> readPiece(LoopbackServer::Client& client, std::span<uint8_t> piece) {
  co_return co_await readExact(client.socket, piece) && client.heard();
}

}  // namespace

LocalSocksGateway::LocalSocksGateway() : LocalSocksGateway(Hooks{}, Timing{}) {}

LocalSocksGateway::LocalSocksGateway(Hooks hooks, Timing timing, ConnectionCap::Limits connections,
                                     TunnelLimits tunnels)
    : hooks_(std::move(hooks)),
      timing_(timing),
      server_([this](Client c) { return handle(std::move(c)); }, /*ioThreads=*/0, connections, tunnels) {}

LocalSocksGateway::~LocalSocksGateway() = default;

Error LocalSocksGateway::bindFailed(int port, const std::string& payload) const {
  int shown = hooks_.settingsSocksPort ? hooks_.settingsSocksPort() : port;
  return Error("兼容 SOCKS :" + std::to_string(shown) + " 启动失败: " + payload, kGatewayBindFailed);
}

Result<void> LocalSocksGateway::start(int port, std::stop_token stop) {
  {
    std::lock_guard lock(lock_);
    if (running_) return {};
  }
  Error cancelled("socks gateway start cancelled");
  if (stop.stop_requested()) return cancelled;
  if (hooks_.clearPort && port > 0 && port <= 65535) hooks_.clearPort(port);
  if (stop.stop_requested()) return cancelled;
  auto bound = server_.listen(port, timing_.listenLimit);
  if (!bound) {
    const Error& e = bound.error();
    if (e.code() == LoopbackServer::kNotReady)
      return bindFailed(port, "SOCKS did not become ready on :" + std::to_string(port));
    return bindFailed(port, e.message());
  }
  {
    // Whoever stopped the token calls stop() afterwards: decided under the
    // lock, either that stop() sees this listener or it is closed here.
    std::lock_guard lock(lock_);
    if (!stop.stop_requested()) {
      listenPort_ = *bound;
      running_ = true;
      return {};
    }
  }
  server_.close();
  return cancelled;
}

void LocalSocksGateway::stop() {
  {
    std::lock_guard lock(lock_);
    running_ = false;
  }
  server_.close();
}

bool LocalSocksGateway::running() const {
  std::lock_guard lock(lock_);
  return running_;
}

uint16_t LocalSocksGateway::listenPort() const {
  std::lock_guard lock(lock_);
  return listenPort_;
}

bool LocalSocksGateway::isLoop(const socks::Dest& dest) const {
  if (dest.port != listenPort()) return false;
  std::string host = toLower(dest.host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0.0.0.0";
}

asio::awaitable<std::optional<uint8_t>> LocalSocksGateway::readRequest(LoopbackServer::Client& client,
                                                                       socks::Dest& dest) {
  // Greeting: VER NMETHODS METHODS; the methods are read and not examined.
  // One buffer for every piece: up to 255 methods, or a name of 255 bytes
  // and its port. An allocation of its own, so that AddressSanitizer guards
  // its end.
  std::vector<uint8_t> buf(socks::RequestReader::kLongestPiece);
  if (!co_await readPiece(client, std::span(buf).first(2)) || buf[0] != socks::kVersion) co_return std::nullopt;
  if (size_t n = buf[1]; n > 0 && !co_await readPiece(client, std::span(buf).first(n))) co_return std::nullopt;
  static constexpr std::array<uint8_t, 2> kNoAuth = {socks::kVersion, 0};
  (void)co_await writeAll(client.socket, std::span<const uint8_t>(kNoAuth));

  socks::RequestReader reader;
  while (size_t n = reader.need()) {
    std::span<uint8_t> piece = std::span(buf).first(n);
    if (!co_await readPiece(client, piece)) {
      // A destination cut short still gets its answer; a cut header does not.
      if (reader.state() == socks::RequestReader::State::Header) co_return std::nullopt;
      co_return socks::kGeneralFailure;
    }
    reader.feed(piece);
  }
  if (reader.state() == socks::RequestReader::State::Closed) co_return std::nullopt;

  uint8_t rep = reader.verdict();
  if (rep == socks::kSucceeded && isLoop(*reader.dest())) rep = socks::kNotAllowed;
  if (rep == socks::kSucceeded && reader.dest()->port == 0) rep = socks::kGeneralFailure;
  if (rep == socks::kSucceeded) dest = *reader.dest();
  co_return rep;
}

asio::awaitable<void> LocalSocksGateway::handle(Client client) {
  socks::Dest dest;
  std::optional<uint8_t> rep;
  {
    Deadline limit(client->socket, Clock::now() + timing_.greetingLimit);
    rep = co_await readRequest(*client, dest);
    if (limit.expired()) co_return;
  }
  if (!rep) co_return;
  if (*rep != socks::kSucceeded) co_return co_await fail(std::move(client), *rep);
  co_await dial(std::move(client), std::move(dest));
}

asio::awaitable<void> LocalSocksGateway::dial(Client client, socks::Dest dest) {
  DialOptions options{Clock::now() + timing_.dialLimit, /*ipv4Only=*/true, /*retryRefused=*/false};
  auto upstream = co_await dialTcp(server_, dest.host, dest.port, options);
  if (!upstream) {
    co_await fail(std::move(client), socks::kRefused);
    co_return;
  }
  auto ok = socks::reply(socks::kSucceeded);
  if (!co_await writeAll(client->socket, std::span<const uint8_t>(ok))) co_return;
  relayBoth(server_, std::move(client), std::move(*upstream));
}

asio::awaitable<void> LocalSocksGateway::fail(Client client, uint8_t rep) {
  auto bytes = socks::reply(rep);
  (void)co_await writeAll(client->socket, std::span<const uint8_t>(bytes));
  // The socket closes as the last step that holds the client ends.
}

}  // namespace ostrel::app
