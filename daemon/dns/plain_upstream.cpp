#include "daemon/dns/plain_upstream.h"

#include <cstdlib>

#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/dns_message.h"

namespace ostrel::daemon::dns {

namespace {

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

uint16_t randomId() { return static_cast<uint16_t>(arc4random_uniform(65536)); }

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

  auto buf = std::make_unique_for_overwrite<char[]>(kMaxMessage);
  for (;;) {
    auto [recvEc, n] = co_await sock->async_receive(asio::buffer(buf.get(), kMaxMessage), nothrow);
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

asio::awaitable<Result<std::string>> PlainUpstream::exchange(std::string query) {
  auto addrs = co_await bootstrap_.resolve(host_);
  if (!addrs) co_return addrs.error();
  const asio::ip::address& addr = addrs->front();
  if (tcpOnly_) co_return co_await tcpExchange({addr, port_}, std::move(query), timeout_);

  auto answer = co_await udpExchange({addr, port_}, query, timeout_);
  if (!answer) co_return answer;
  bool truncated = static_cast<uint8_t>((*answer)[2]) & 0x02;  // TC in the header
  if (truncated) co_return co_await tcpExchange({addr, port_}, std::move(query), timeout_);
  co_return answer;
}

}  // namespace ostrel::daemon::dns
