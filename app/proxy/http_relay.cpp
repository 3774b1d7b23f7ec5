#include "app/proxy/http_relay.h"

#include <array>
#include <memory>

#include "app/proxy/proxy_io.h"
#include "app/proxy/socks_wire.h"

namespace ostrel::app {

using asio::ip::tcp;

namespace {

constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Ostrel\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string routingDocument(int httpPort, const std::string& socksHost, int socksPort, ProxyPAC::Variant variant,
                            const std::vector<std::string>& extraBypass) {
  return ProxyPAC::document({socksHost, httpPort, socksPort, variant, extraBypass});
}

// Send, then close: the socket closes as the last step that holds the client ends.
asio::awaitable<void> answer(tcp::socket& client, std::string_view bytes) { (void)co_await writeAll(client, bytes); }

// The client's bytes up to the end of the request's body go on; the rest is
// the next request, which never reaches this request's destination.
class BodyFilter final : public StreamFilter {
 public:
  explicit BodyFilter(http::RequestBody body) : body_(body) {}
  long take(std::string_view chunk) override {
    size_t keep = body_.take(chunk);
    return body_.malformed() ? -1 : static_cast<long>(keep);
  }
  bool complete() const override { return body_.complete(); }

 private:
  http::RequestBody body_;
};

// The destination's bytes up to the end of its answer go on; a destination
// that keeps its connection open after all ends the exchange there, so the
// client's next request is not left waiting for its close.
class AnswerFilter final : public StreamFilter {
 public:
  explicit AnswerFilter(bool toHeadRequest) : end_(toHeadRequest) {}
  long take(std::string_view chunk) override { return static_cast<long>(end_.take(chunk)); }
  bool complete() const override { return end_.complete(); }

 private:
  http::ResponseEnd end_;
};

}  // namespace

HttpSocksRelay::HttpSocksRelay() : HttpSocksRelay(Timing{}) {}

HttpSocksRelay::HttpSocksRelay(Timing timing) : HttpSocksRelay(timing, Limits{}) {}

HttpSocksRelay::HttpSocksRelay(Timing timing, Limits limits)
    : timing_(timing),
      headAllowance_(limits.headAllowance),
      headBudget_(limits.headBudget),
      server_([this](Client c) { return handle(std::move(c)); }, /*ioThreads=*/0, limits.connections,
              limits.tunnels) {}

HttpSocksRelay::~HttpSocksRelay() = default;

Result<void> HttpSocksRelay::start(int httpPort, const std::string& socksHost, int socksPort,
                                   ProxyPAC::Variant splitMode, const std::vector<std::string>& extraBypass) {
  auto failed = [](const std::string& payload) {
    return Error("HTTP→SOCKS 网关启动失败: " + payload, kRelayBindFailed);
  };
  {
    std::lock_guard lock(lock_);
    if (running_) return {};
    if (socksPort < 0 || socksPort > 65535) return failed("bad port " + std::to_string(socksPort));
    socksHost_ = socksHost;
    socksPort_ = static_cast<uint16_t>(socksPort);
    routingBody_ = routingDocument(httpPort, socksHost, socksPort, splitMode, extraBypass);
  }
  auto bound = server_.listen(httpPort, timing_.listenLimit);
  if (!bound) {
    const Error& e = bound.error();
    if (e.code() == LoopbackServer::kNotReady)
      return failed("HTTP relay did not become ready on :" + std::to_string(httpPort));
    return failed(e.message());
  }
  std::lock_guard lock(lock_);
  // A free port chosen by the system is the one the document must name.
  if (httpPort == 0) routingBody_ = routingDocument(*bound, socksHost, socksPort, splitMode, extraBypass);
  listenPort_ = *bound;
  running_ = true;
  return {};
}

void HttpSocksRelay::updateRouting(int httpPort, const std::string& socksHost, int socksPort,
                                   ProxyPAC::Variant splitMode, const std::vector<std::string>& extraBypass) {
  std::string body = routingDocument(httpPort, socksHost, socksPort, splitMode, extraBypass);
  std::lock_guard lock(lock_);
  routingBody_ = std::move(body);
}

void HttpSocksRelay::stop() {
  {
    std::lock_guard lock(lock_);
    running_ = false;
  }
  server_.close();
}

bool HttpSocksRelay::running() const {
  std::lock_guard lock(lock_);
  return running_;
}

uint16_t HttpSocksRelay::listenPort() const {
  std::lock_guard lock(lock_);
  return listenPort_;
}

std::string HttpSocksRelay::routingBody() const {
  std::lock_guard lock(lock_);
  return routingBody_;
}

asio::awaitable<std::optional<std::pair<http::RequestHead, std::string>>> HttpSocksRelay::readHead(Client& client,
                                                                                                  HeadRoom& room) {
  // Reads go through the worker's scratch, so that the buffer holds only
  // what arrived: an idle connection costs no read chunk.
  tcp::socket& socket = client->socket;
  std::span<char> scratch = server_.scratch(socket.get_executor()).first(http::kReadChunk);
  Deadline limit(socket, Clock::now() + timing_.headLimit);
  asio::error_code ec;
  socket.non_blocking(true, ec);
  http::HeadReader reader;
  while (!reader.complete()) {
    if (reader.tooLong()) co_return std::nullopt;
    size_t n = socket.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block) {
      auto [wec] =
          co_await socket.async_wait(tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      if (wec || limit.expired()) co_return std::nullopt;
      continue;
    }
    if (ec || n == 0 || !client->heard()) co_return std::nullopt;
    if (!room.growTo(reader.roomFor(n))) {
      co_await answer(socket, kBusy);
      co_return std::nullopt;
    }
    reader.append({scratch.data(), n});
  }
  // Copies of their own size: together they fit the room the buffer had.
  auto head = http::RequestHead::parse(reader.head());
  if (!head) co_return std::nullopt;
  co_return std::pair{std::move(*head), reader.rest()};
}

asio::awaitable<void> HttpSocksRelay::handle(Client client) {
  // Held as long as the head is: a tunnel that goes on holds none.
  HeadRoom room(headBudget_, headAllowance_, headBytes_);
  auto request = co_await readHead(client, room);
  if (!request) co_return;
  auto& [head, rest] = *request;
  if (head.isRoutingRequest()) {
    co_await replyRouting(std::move(client));
  } else if (head.method == "CONNECT") {
    co_await connectTunnel(std::move(client), head.target, std::move(rest));
  } else {
    co_await forwardPlain(std::move(client), std::move(head), std::move(rest));
  }
}

asio::awaitable<void> HttpSocksRelay::replyRouting(Client client) {
  std::string body = routingBody();
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n" + body;
  co_await answer(client->socket, reply);
}

asio::awaitable<void> HttpSocksRelay::connectTunnel(Client client, std::string target, std::string rest) {
  http::HostPort dest = http::splitHostPort(target, 443);
  auto upstream = co_await openSocks(std::move(dest.host), dest.port);
  if (!upstream) co_return co_await answer(client->socket, kBadGateway);
  if (!co_await writeAll(client->socket, kTunnelOpen)) co_return;
  // A pipelined TLS hello goes first, before anything relayed.
  if (!rest.empty() && !co_await writeAll(*upstream, rest)) co_return;
  relayBoth(server_, std::move(client), std::move(*upstream));
}

asio::awaitable<void> HttpSocksRelay::forwardPlain(Client client, http::RequestHead head, std::string rest) {
  auto target = http::absoluteHTTPTarget(head);
  if (!target) co_return co_await answer(client->socket, kBadRequest);

  // After a protocol switch the connection carries that protocol both
  // ways: it stays a plain tunnel to this destination.
  const bool upgrade = http::wantsUpgrade(head);
  std::unique_ptr<StreamFilter> filter, answerEnd;
  if (!upgrade) {
    auto body = http::RequestBody::of(head);
    if (!body) co_return co_await answer(client->socket, kBadRequest);
    size_t inRest = body->take(rest);
    if (body->malformed()) co_return co_await answer(client->socket, kBadRequest);
    rest.resize(inRest);
    filter = std::make_unique<BodyFilter>(*body);
    answerEnd = std::make_unique<AnswerFilter>(head.method == "HEAD");
  }

  auto upstream = co_await openSocks(target->host, target->port);
  if (!upstream) co_return co_await answer(client->socket, kBadGateway);
  // Built only now, so that the head is held once while the upstream opens.
  std::string sent = upgrade ? http::originHead(head, *target) : http::upstreamHead(head, *target);
  if (!co_await writeAll(*upstream, sent + rest)) co_return;
  relayBoth(server_, std::move(client), std::move(*upstream), std::move(filter), std::move(answerEnd));
}

asio::awaitable<std::optional<tcp::socket>> HttpSocksRelay::openSocks(std::string host, uint16_t port) {
  std::string socksHost;
  uint16_t socksPort;
  {
    std::lock_guard lock(lock_);
    socksHost = socksHost_;
    socksPort = socksPort_;
  }
  auto request = socks::connectRequest(host, port);
  if (!request) co_return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timing_.upstreamLimit;
  auto upstream = co_await dialTcp(server_, socksHost, socksPort, {deadline, false, /*retryRefused=*/true});
  if (!upstream) co_return std::nullopt;

  // The handshake shares the deadline: an engine that accepts and then
  // stalls must not hold the client forever.
  Deadline guard(*upstream, deadline);
  std::array<uint8_t, 262> buf{};
  if (!co_await writeAll(*upstream, std::span<const uint8_t>(socks::kGreeting))) co_return std::nullopt;
  if (!co_await readExact(*upstream, std::span(buf).first(2)) || buf[0] != socks::kVersion || buf[1] != 0)
    co_return std::nullopt;
  if (!co_await writeAll(*upstream, std::span<const uint8_t>(*request))) co_return std::nullopt;
  if (!co_await readExact(*upstream, std::span(buf).first(4)) || buf[0] != socks::kVersion || buf[1] != 0)
    co_return std::nullopt;
  uint8_t nameLength = 0;
  if (buf[3] == socks::kAtypName) {
    if (!co_await readExact(*upstream, std::span(buf).first(1))) co_return std::nullopt;
    nameLength = buf[0];
  }
  auto bound = socks::boundAddressLength(buf[3], nameLength);
  if (!bound || !co_await readExact(*upstream, std::span(buf).first(*bound))) co_return std::nullopt;
  if (guard.expired()) co_return std::nullopt;
  co_return std::move(upstream);
}

}  // namespace ostrel::app
