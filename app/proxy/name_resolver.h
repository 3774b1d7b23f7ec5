// Name lookups that never wait behind one another. Each lookup has a c-ares
// channel of its own (the system's resolver configuration and hosts file, as
// getaddrinfo reads them), and one thread drives all of them in a poll loop,
// so a name server that never answers costs its own lookups their time and
// nobody else's. A lookup its waiter withdraws is destroyed at once and holds
// nothing afterwards: the lookups under way are bounded by the waiters, and
// each lasts no longer than its waiter waits.
//
// lookUp() and withdraw() may be called from any thread; results are handed
// to `done` on the resolver's thread, which must not block. The thread
// starts with the first lookup, so a server that dials only address literals
// never has one.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"

namespace ostrel::app {

class ResolverSettings;

class NameResolver {
 public:
  // The host's addresses in the resolver's order; none when it does not resolve.
  using Done = std::function<void(std::vector<asio::ip::address>)>;
  using Ticket = uint64_t;

  NameResolver();
  ~NameResolver();  // stop()
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Looks host up, its IPv4 addresses only when ipv4Only. `done` is called
  // once, unless the lookup is withdrawn or the resolver stops first. A host
  // that cannot be a name (a NUL in it) gets no addresses at once.
  Ticket lookUp(std::string host, bool ipv4Only, Done done);
  // The waiter gives up: `done` is not called, and the lookup's channel and
  // sockets go. A ticket whose lookup has ended already is ignored.
  void withdraw(Ticket ticket);
  // Ends every lookup without an answer and joins the thread; lookups asked
  // for afterwards get no addresses.
  void stop();

  // Lookups asked for and not yet answered, withdrawn or stopped.
  size_t pending() const;

 private:
  struct Query;
  void begin(Query& q, ResolverSettings& settings);  // resolver thread
  void run();
  void wake();

  // Whether the lookup's waiter is still owed an answer: true for exactly
  // one of answered() and withdraw().
  bool settle(Ticket ticket);

  UniqueFd wake_;  // an eventfd: work for the thread
  mutable std::mutex mu_;  // guards the fields below
  std::unordered_set<Ticket> live_;  // neither answered nor withdrawn
  std::vector<std::unique_ptr<Query>> arrived_;
  std::vector<Ticket> withdrawn_;
  Ticket next_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ostrel::app
