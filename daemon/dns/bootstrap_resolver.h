// Resolves the host names in upstream addresses. It asks one fixed server
// over plain UDP and never the system resolver, which points at our own
// proxy while the resolver is claimed. Answers are cached for their TTL.
// Shared by the proxy's threads: a lookup runs on the caller's executor, the
// cache is guarded.
#pragma once

#include <asio.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "daemon/dns/async.h"

namespace ostrel::daemon::dns {

class BootstrapResolver {
 public:
  BootstrapResolver(asio::ip::udp::endpoint server, Duration timeout) : server_(server), timeout_(timeout) {}

  // An IP literal as it is; a name's IPv4 addresses, or its IPv6 addresses
  // when it has no IPv4 one.
  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host);

 private:
  struct Entry {
    std::vector<asio::ip::address> addrs;
    Clock::time_point expires;
  };
  std::optional<std::vector<asio::ip::address>> fromCache(const std::string& name);
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(const std::string& name, uint16_t type,
                                                                  uint32_t& ttl);

  asio::ip::udp::endpoint server_;
  Duration timeout_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;  // guarded by mu_
};

}  // namespace ostrel::daemon::dns
