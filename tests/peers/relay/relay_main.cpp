// port_relay: every TCP connection and every UDP flow that reaches one of the
// listen addresses is carried to the target, from an address of the relay's
// own, as a NAT64 gateway carries an IPv6 client to the IPv4 service behind
// it. A UDP flow is one client address and port; it ends after a minute
// without a datagram.
//
//   port_relay -listen [2602:fc59:b0:64::a29f:c601]:443,162.159.198.2:443 -to 162.159.198.1:443
//
// Prints "relaying A,B -> T" once every address is bound, then "tcp from A"
// or "udp from A" for every connection or flow it begins to carry. SIGINT or
// SIGTERM end it.
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/flags.h"
#include "common/text.h"
#include "tests/peers/tcp_splice.h"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kDialLimit = 5s;
constexpr auto kFlowIdle = 60s;

// "host:port" or "[v6]:port".
std::optional<asio::ip::address> hostOf(const std::string& text, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto p = ostrel::parseUint(text.substr(colon + 1));
  if (!p || *p > 65535) return std::nullopt;
  port = static_cast<uint16_t>(*p);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <class Endpoint>
std::string endpointText(const Endpoint& e) {
  std::string host = e.address().to_string();
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}


asio::awaitable<void> carry(tcp::socket client, tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket upstream(ex);
  asio::steady_timer limit(ex, kDialLimit);
  auto dialled = co_await (upstream.async_connect(target, kAsTuple) || limit.async_wait(kAsTuple));
  if (dialled.index() != 0 || std::get<0>(std::get<0>(dialled))) co_return;
  co_await (ostrel::peers::copyStream(client, upstream) && ostrel::peers::copyStream(upstream, client));
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kAsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::error_code pec;
    say("tcp from " + endpointText(client.remote_endpoint(pec)));
    asio::co_spawn(acceptor.get_executor(), carry(std::move(client), target), asio::detached);
  }
}

// The UDP side of one listen address: a socket of the relay's own towards the
// target for every client address.
class UdpRelay {
 public:
  UdpRelay(udp::socket listener, udp::endpoint target) : listener_(std::move(listener)), target_(target) {}

  asio::awaitable<void> run() {
    std::array<char, 65536> buf;
    for (;;) {
      udp::endpoint client;
      auto [ec, n] = co_await listener_.async_receive_from(asio::buffer(buf), client, kAsTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto it = flows_.find(client);
      std::shared_ptr<Flow> flow = it == flows_.end() ? nullptr : it->second;
      if (!flow) {
        flow = std::make_shared<Flow>(listener_.get_executor());
        asio::error_code oec;
        flow->socket.open(target_.protocol(), oec);
        if (!oec) flow->socket.connect(target_, oec);
        if (oec) continue;
        flows_[client] = flow;
        say("udp from " + endpointText(client));
        asio::co_spawn(listener_.get_executor(), back(flow, client), asio::detached);
      }
      flow->last = std::chrono::steady_clock::now();
      co_await flow->socket.async_send(asio::buffer(buf.data(), n), kAsTuple);
    }
  }

 private:
  struct Flow {
    explicit Flow(const asio::any_io_executor& ex) : socket(ex) {}
    udp::socket socket;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };

  // The target's answers to one client, until the flow has been idle.
  asio::awaitable<void> back(std::shared_ptr<Flow> flow, udp::endpoint client) {
    std::array<char, 65536> buf;
    asio::steady_timer idle(listener_.get_executor());
    for (;;) {
      idle.expires_at(flow->last + kFlowIdle);
      auto got = co_await (flow->socket.async_receive(asio::buffer(buf), kAsTuple) || idle.async_wait(kAsTuple));
      if (got.index() == 1) {
        if (flow->last + kFlowIdle > std::chrono::steady_clock::now()) continue;
        break;
      }
      auto [ec, n] = std::get<0>(got);
      if (ec == asio::error::operation_aborted) break;
      if (ec) continue;  // an ICMP error for an earlier datagram: the target is down for now
      flow->last = std::chrono::steady_clock::now();
      co_await listener_.async_send_to(asio::buffer(buf.data(), n), client, kAsTuple);
    }
    if (auto it = flows_.find(client); it != flows_.end() && it->second == flow) flows_.erase(it);
  }

  udp::socket listener_;
  udp::endpoint target_;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen, to;
  ostrel::FlagSet flags("port_relay");
  flags.addString("listen", &listen, "", "addresses to listen on (TCP and UDP), comma-separated host:port");
  flags.addString("to", &to, "", "target host:port");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != ostrel::FlagSet::Outcome::Parsed) {
    std::fprintf(stderr, "%s\n", parsed.outcome == ostrel::FlagSet::Outcome::Help ? flags.usage().c_str()
                                                                                    : parsed.error.c_str());
    return 2;
  }
  uint16_t targetPort = 0;
  auto targetIp = hostOf(to, targetPort);
  if (!targetIp) return std::fprintf(stderr, "port_relay: bad -to %s\n", to.c_str()), 2;

  asio::io_context io(1);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<UdpRelay>> relays;
  for (const auto& address : ostrel::split(listen, ',')) {
    uint16_t port = 0;
    auto ip = hostOf(address, port);
    if (!ip) return std::fprintf(stderr, "port_relay: bad -listen %s\n", address.c_str()), 2;
    asio::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint local(*ip, port);
    acceptor->open(local.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(local, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    udp::socket datagrams(io);
    udp::endpoint localUdp(*ip, port);
    if (!ec) datagrams.open(localUdp.protocol(), ec);
    if (!ec) datagrams.bind(localUdp, ec);
    if (ec) return std::fprintf(stderr, "port_relay: listen %s: %s\n", address.c_str(), ec.message().c_str()), 1;
    asio::co_spawn(io, acceptLoop(*acceptor, tcp::endpoint(*targetIp, targetPort)), asio::detached);
    acceptors.push_back(std::move(acceptor));
    relays.push_back(std::make_unique<UdpRelay>(std::move(datagrams), udp::endpoint(*targetIp, targetPort)));
    asio::co_spawn(io, relays.back()->run(), asio::detached);
  }
  if (acceptors.empty()) return std::fprintf(stderr, "port_relay: no -listen address\n"), 2;

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });
  say("relaying " + listen + " -> " + to);
  io.run();
  return 0;
}
