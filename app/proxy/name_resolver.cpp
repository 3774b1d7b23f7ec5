#include "app/proxy/name_resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace ostrel::app {

struct NameResolver::Query {
  NameResolver* owner = nullptr;
  Ticket ticket = 0;
  std::string host;
  int family = AF_UNSPEC;
  Done done;  // cleared once it must not be called any more
  ares_channel channel = nullptr;
  bool ended = false;  // answered, or failed before it began
};

namespace {

// c-ares asks for this once per process before its first channel; a local
// static is made exactly once, whatever thread comes first.
bool libraryReady() {
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

std::vector<asio::ip::address> addressesOf(const ares_addrinfo* info) {
  std::vector<asio::ip::address> out;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  return out;
}

// A channel whose lookup is over or abandoned; the query must outlive this
// call, as c-ares reports the destruction of a lookup under way to it.
void destroy(ares_channel& channel) {
  if (channel) ares_destroy(channel);
  channel = nullptr;
}

// The file c-ares reads the name servers from.
constexpr const char* kResolverConf = "/etc/resolv.conf";

}  // namespace

// The system's resolver configuration as c-ares read it; each lookup's
// channel is a copy, so that the files are read again only when the
// configuration file has changed, not for every lookup. Resolver thread only.
class ResolverSettings {
 public:
  ResolverSettings() = default;
  ~ResolverSettings() { destroy(base_); }
  ResolverSettings(const ResolverSettings&) = delete;
  ResolverSettings& operator=(const ResolverSettings&) = delete;

  // A channel of its own for one lookup; false when none can be made.
  bool copyInto(ares_channel& channel) {
    refresh();
    return base_ && ares_dup(&channel, base_) == ARES_SUCCESS;
  }

 private:
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Version& o) const {
      return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec;
    }
  };

  void refresh() {
    struct stat st{};
    Version now;
    if (::stat(kResolverConf, &st) == 0) now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    if (base_ && now == version_) return;
    destroy(base_);
    if (ares_init(&base_) != ARES_SUCCESS) base_ = nullptr;
    version_ = now;
  }

  ares_channel base_ = nullptr;
  Version version_;
};

NameResolver::NameResolver() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NameResolver::~NameResolver() { stop(); }

NameResolver::Ticket NameResolver::lookUp(std::string host, bool ipv4Only, Done done) {
  // A NUL would end the name early, and another name would be looked up.
  if (host.empty() || host.find('\0') != std::string::npos || !wake_) {
    done({});
    return 0;
  }
  auto q = std::make_unique<Query>();
  q->owner = this;
  q->host = std::move(host);
  q->family = ipv4Only ? AF_INET : AF_UNSPEC;
  q->done = std::move(done);
  Ticket ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      ticket = q->ticket = next_++;
      live_.insert(ticket);
      arrived_.push_back(std::move(q));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
  }
  if (ticket == 0) {
    q->done({});
    return 0;
  }
  wake();
  return ticket;
}

void NameResolver::withdraw(Ticket ticket) {
  {
    std::lock_guard lock(mu_);
    if (live_.erase(ticket) == 0) return;  // answered, or never begun
    auto it = std::find_if(arrived_.begin(), arrived_.end(), [&](const auto& q) { return q->ticket == ticket; });
    if (it != arrived_.end()) {
      arrived_.erase(it);
      return;
    }
    withdrawn_.push_back(ticket);
  }
  wake();
}

bool NameResolver::settle(Ticket ticket) {
  std::lock_guard lock(mu_);
  return live_.erase(ticket) == 1;
}

size_t NameResolver::pending() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void NameResolver::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    live_.clear();
    arrived_.clear();
    withdrawn_.clear();
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void NameResolver::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void NameResolver::begin(Query& q, ResolverSettings& settings) {
  auto answered = [](void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* query = static_cast<Query*>(arg);
    std::vector<asio::ip::address> addresses;
    if (status == ARES_SUCCESS) addresses = addressesOf(info);
    if (info) ares_freeaddrinfo(info);
    if (query->ended) return;
    query->ended = true;
    Done d = std::move(query->done);
    if (d && query->owner->settle(query->ticket)) d(std::move(addresses));
  };
  if (!libraryReady() || !settings.copyInto(q.channel)) {
    q.channel = nullptr;
    answered(&q, ARES_ENOTINITIALIZED, 0, nullptr);
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = q.family;
  hints.ai_socktype = SOCK_STREAM;
  // Answers from the hosts file, and some failures, come before this returns.
  ares_getaddrinfo(q.channel, q.host.c_str(), nullptr, &hints, answered, &q);
}

void NameResolver::run() {
  ResolverSettings settings;  // before the lookups: they may not outlive it
  std::unordered_map<Ticket, std::unique_ptr<Query>> active;
  // The waiter is gone: no answer, and nothing of the lookup stays.
  auto abandon = [&](Query& q) {
    q.done = nullptr;
    q.ended = true;
    destroy(q.channel);
  };
  std::vector<pollfd> polled;
  std::vector<Query*> owners;
  for (;;) {
    std::vector<std::unique_ptr<Query>> arrived;
    std::vector<Ticket> withdrawn;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      arrived.swap(arrived_);
      withdrawn.swap(withdrawn_);
    }
    for (Ticket t : withdrawn) {
      if (auto it = active.find(t); it != active.end()) {
        abandon(*it->second);
        active.erase(it);
      }
    }
    for (auto& q : arrived) {
      begin(*q, settings);
      if (q->ended)
        destroy(q->channel);
      else
        active.emplace(q->ticket, std::move(q));
    }

    polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
    owners.assign(1, nullptr);
    long waitMs = -1;
    for (auto& [ticket, q] : active) {
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(q->channel, sockets, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
        if (!events) continue;
        polled.push_back({sockets[i], events, 0});
        owners.push_back(q.get());
      }
      timeval tv{};
      if (ares_timeout(q->channel, nullptr, &tv)) {
        const long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
        waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
      }
    }
    const auto dueAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0L));
    (void)::poll(polled.data(), polled.size(), static_cast<int>(std::min<long>(waitMs, INT_MAX)));
    if (polled[0].revents) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      const short ev = polled[i].revents;
      Query* q = owners[i];
      if (!ev || q->ended) continue;
      const bool readable = ev & (POLLIN | POLLERR | POLLHUP);
      const bool writable = ev & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(q->channel, readable ? polled[i].fd : ARES_SOCKET_BAD,
                      writable ? polled[i].fd : ARES_SOCKET_BAD);
    }
    // Time-outs move each lookup on to its next try or server, once the
    // earliest is due (a lookup whose socket was served saw to its own);
    // an ended one's channel goes.
    const bool due = waitMs >= 0 && std::chrono::steady_clock::now() >= dueAt;
    for (auto it = active.begin(); it != active.end();) {
      Query& q = *it->second;
      if (due && !q.ended) ares_process_fd(q.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (q.ended) {
        destroy(q.channel);
        it = active.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [ticket, q] : active) abandon(*q);
}

}  // namespace ostrel::app
