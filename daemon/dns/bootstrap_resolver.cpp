/*
 * Resolves upstream host names by asking one fixed server over UDP and caches each answer under
 * its lower-cased fully qualified name. resolve returns IP literals at once, then tries the cache,
 * then an A lookup and, only if that lookup comes back empty, an AAAA lookup, and stores the
 * result with a clamped TTL. lookup builds the query, exchanges it and rejects any answer that
 * does not match it.
 */
#include "daemon/dns/bootstrap_resolver.h"

#include <algorithm>

#include "common/text.h"
#include "daemon/dns/dns_message.h"
#include "daemon/dns/plain_upstream.h"

namespace ostrel::daemon::dns {

namespace {

// A TTL of 5 is cached for 30 seconds and one of 86400 for 3600, so an entry lasts between half a
// minute and an hour.
constexpr uint32_t kMinCacheSeconds = 30;
constexpr uint32_t kMaxCacheSeconds = 3600;

asio::ip::address toAsio(const IpAddress& a) {
  if (a.isV4()) return asio::ip::address_v4(a.v4HostOrder());
  asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes(), a.bytes() + 16, b.begin());
  return asio::ip::address_v6(b);
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> BootstrapResolver::resolve(std::string host) {
  asio::error_code ec;
  // A literal is returned without any lookup and is never cached.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector{literal};

  // "Example.COM" and "example.com." both become "example.com.", so they share one cache entry.
  std::string name = toLower(host);
  if (name.empty() || name.back() != '.') name += '.';
  if (auto cached = fromCache(name)) co_return std::move(*cached);
  uint32_t ttl = 0;
  auto addrs = co_await lookup(name, kTypeA, ttl);
  // An A lookup that fails returns its error without trying AAAA; when AAAA does run, its TTL
  // replaces the A lookup's TTL.
  if (addrs && addrs->empty()) addrs = co_await lookup(name, kTypeAAAA, ttl);
  if (!addrs) co_return addrs.error().wrap("bootstrap " + host + ": ");
  if (addrs->empty()) co_return Error("bootstrap " + host + ": no addresses");
  ttl = std::clamp(ttl, kMinCacheSeconds, kMaxCacheSeconds);
  {
    std::lock_guard lock(mu_);
    cache_[name] = Entry{*addrs, Clock::now() + std::chrono::seconds(ttl)};
  }
  co_return addrs;
}

std::optional<std::vector<asio::ip::address>> BootstrapResolver::fromCache(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  // An expired entry is erased when it is read; until then it stays in the map.
  if (Clock::now() < it->second.expires) return it->second.addrs;
  cache_.erase(it);
  return std::nullopt;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> BootstrapResolver::lookup(const std::string& name,
                                                                                   uint16_t type, uint32_t& ttl) {
  auto query = buildQuery(name, type);
  if (!query) co_return query.error();
  // The query is parsed back so that its question can be compared with the answer's question.
  auto q = Message::parse(*query);
  if (!q) co_return q.error();
  auto wire = co_await udpExchange(server_, *query, timeout_);
  if (!wire) co_return wire.error();
  auto answer = Message::parse(*wire);
  if (!answer) co_return answer.error();
  if (!answer->isResponse() || !answer->sameQuestion(*q)) co_return Error("answer does not match the query");
  if (answer->rcode() != 0) co_return Error("server answered rcode " + std::to_string(answer->rcode()));
  std::vector<asio::ip::address> out;
  for (const IpAddress& a : answer->answerAddresses())
    if ((type == kTypeA) == a.isV4()) out.push_back(toAsio(a));
  // The smallest answer TTL is passed back to resolve through the reference.
  ttl = answer->minAnswerTtl();
  co_return out;
}

}  // namespace ostrel::daemon::dns
