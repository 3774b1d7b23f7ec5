#include "daemon/exit_probes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/config_json.h"
#include "common/files.h"
#include "common/json_errors.h"
#include "common/json_parse.h"
#include "common/service.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/route_control.h"

namespace ostrel::daemon {

namespace {
constexpr const char* kDirectID = "none";
}  // namespace

Result<std::string> loadVadroEndpointV4(const std::string& path) {
  // config.json sits in the console user's folder: it may be planted.
  auto text = readRegularFileSafely(path, kMaxEngineConfigBytes);
  if (!text) return text.error();
  auto j = parseJson(*text);
  if (!j) return j.error();
  if (!j->is_object()) return Error("json value of the wrong type");
  std::string v4;
  try {
    if (auto it = j->find("endpoint_v4"); it != j->end() && !it->is_null()) v4 = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Error(positionOnlyJsonError(e));
  }
  if (v4.empty()) return Error("no endpoint_v4");
  return v4;
}

std::string nat64Form(const std::string& prefix, const IpAddress& v4) {
  uint32_t a = v4.v4HostOrder();
  char groups[16];
  std::snprintf(groups, sizeof groups, "%x:%x", a >> 16, a & 0xFFFF);
  return prefix + groups;
}

std::vector<exitOption> exitCandidates(const std::string& directV4, int port) {
  std::string p = std::to_string(port);
  auto endpoint = IpAddress::parse(service::kEndpointV4);
  return {
      {kDirectID, "直连", joinHostPort(directV4, p)},
      {service::kFremontNAT64Prefix, "美国 (Fremont)",
       joinHostPort(nat64Form(service::kFremontNAT64Prefix, *endpoint), p)},
  };
}

namespace {

using Clock = std::chrono::steady_clock;

// Lookups that may still run after their probes gave up on them: each holds
// one of glibc's threads until the resolver gives up itself.
constexpr size_t kMaxAbandonedLookups = 16;

// A name lookup by the system resolver (the hosts file, then DNS, as for
// every other program here) that its caller can give up on: glibc runs it on
// a thread of its own, so a resolver that never answers holds up only that
// thread, which ends at the resolver's own time-outs. Its fields are glibc's
// until it is done, so it is never moved.
struct NameLookup {
  std::string host, port;
  addrinfo hints{};
  gaicb request{};
  NameLookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  ~NameLookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
  }
};

// Lookups given up while glibc still runs them, kept until it is done with
// them. Only a few may pile up: past that, names are not looked up until
// some end, so that a resolver that never answers gathers no threads.
class AbandonedLookups {
 public:
  static AbandonedLookups& instance() {
    static AbandonedLookups all;
    return all;
  }
  bool full() {
    std::lock_guard lock(mu_);
    reapLocked();
    return running_.size() >= kMaxAbandonedLookups;
  }
  void keep(std::unique_ptr<NameLookup> lookup) {
    std::lock_guard lock(mu_);
    running_.push_back(std::move(lookup));
  }
  ~AbandonedLookups() {
    std::lock_guard lock(mu_);
    for (auto& l : running_)
      if (gai_error(&l->request) == EAI_INPROGRESS) (void)l.release();  // glibc may still write to it
  }

 private:
  void reapLocked() {
    running_.remove_if([](const auto& l) { return gai_error(&l->request) != EAI_INPROGRESS; });
  }
  std::mutex mu_;
  std::list<std::unique_ptr<NameLookup>> running_;
};

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

std::string gaiText(int rc) { return toLower(gai_strerror(rc)); }

// One probe: its lookup while the name resolves, then one non-blocking
// connect after the other to the addresses it gave.
struct Probe {
  std::string host, port;
  std::unique_ptr<NameLookup> lookup;
  AddrList addrs{nullptr, freeaddrinfo};
  addrinfo* next = nullptr;
  UniqueFd fd;
  std::optional<int64_t> rtt;  // set when done; -1 failed
  std::optional<Error> lookupError;

  void fail() { rtt = -1; }
  void lookupFailed(std::string why) {
    lookupError = Error("lookup " + host + ": " + why);
    fail();
  }
  void take(addrinfo* list) {
    addrs.reset(list);
    next = list;
  }
};

void begin(Probe& p, const std::string& hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return p.fail();
  p.host = hp->first;
  p.port = hp->second;
  // As a C string it would stand for whatever comes before it.
  if (hostPort.find('\0') != std::string::npos) return p.lookupFailed("name holds a NUL byte");
  // An address needs no resolver at all.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(p.host.c_str(), p.port.c_str(), &hints, &list);
  if (rc == 0) return p.take(list);
  if (rc != EAI_NONAME) return p.lookupFailed(gaiText(rc));
  if (AbandonedLookups::instance().full()) return p.lookupFailed("earlier lookups still wait for the resolver");
  auto l = std::make_unique<NameLookup>(p.host, p.port);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->port.c_str();
  l->request.ar_request = &l->hints;
  gaicb* batch[] = {&l->request};
  if (rc = getaddrinfo_a(GAI_NOWAIT, batch, 1, nullptr); rc != 0) return p.lookupFailed(gaiText(rc));
  p.lookup = std::move(l);
}

// The lookup has ended: its addresses, or why there are none.
void lookupDone(Probe& p, int rc) {
  auto l = std::move(p.lookup);
  if (rc != 0) return p.lookupFailed(gaiText(rc));
  p.take(std::exchange(l->request.ar_result, nullptr));
}

// Connects to the next addresses until one is under way; the probe is done
// when one connected at once or none is left.
void connectNext(Probe& p, Clock::time_point began) {
  while (!p.fd && p.next) {
    const addrinfo& ai = *p.next;
    p.next = p.next->ai_next;
    UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) {
      p.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
      return;
    }
    if (errno == EINPROGRESS) p.fd = std::move(fd);
  }
  if (!p.fd) p.fail();
}

// A connect under way has ended, or the socket says nothing yet.
void connectEnded(Probe& p, Clock::time_point began) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(p.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    p.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    p.fd.reset();
    return;
  }
  p.fd.reset();
  connectNext(p, began);
}

void giveUp(Probe& p) {
  if (p.lookup) {
    int rc = gai_cancel(&p.lookup->request);
    if (rc == EAI_NOTCANCELED) AbandonedLookups::instance().keep(std::move(p.lookup));
    p.lookupFailed("timed out");
  }
  p.fd.reset();
  if (!p.rtt) p.fail();
}

// While lookups and connects both wait, each wait is this short: glibc's
// lookups tell of their end to no descriptor.
constexpr std::chrono::milliseconds kLookupPoll{10};

// Waits until a connect or a lookup moves, at most until deadline.
void waitForAny(std::vector<Probe>& probes, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  std::vector<const gaicb*> lookups;
  for (auto& p : probes) {
    if (p.rtt) continue;
    if (p.fd) fds.push_back({p.fd.get(), POLLOUT, 0});
    if (p.lookup) lookups.push_back(&p.lookup->request);
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0 || (fds.empty() && lookups.empty())) return;
  if (fds.empty()) {
    timespec ts{static_cast<time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000};
    (void)gai_suspend(lookups.data(), static_cast<int>(lookups.size()), &ts);
    return;
  }
  if (!lookups.empty()) left = std::min(left, kLookupPoll);
  (void)::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
}

// Moves every probe on as far as it goes without waiting.
void advance(std::vector<Probe>& probes, Clock::time_point began) {
  for (auto& p : probes) {
    if (p.rtt) continue;
    if (p.lookup) {
      int rc = gai_error(&p.lookup->request);
      if (rc == EAI_INPROGRESS) continue;
      lookupDone(p, rc);
      if (p.rtt) continue;
    }
    if (p.fd) {
      pollfd ready{p.fd.get(), POLLOUT, 0};
      if (::poll(&ready, 1, 0) > 0) connectEnded(p, began);
    } else {
      connectNext(p, began);
    }
  }
}

}  // namespace

std::vector<ProbeOutcome> probeAll(const std::vector<std::string>& hostPorts, std::chrono::milliseconds timeout) {
  const auto began = Clock::now();
  const auto deadline = began + timeout;
  std::vector<Probe> probes(hostPorts.size());
  for (size_t i = 0; i < probes.size(); ++i) begin(probes[i], hostPorts[i]);
  for (;;) {
    advance(probes, began);
    bool allDone = std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return p.rtt.has_value(); });
    if (allDone || Clock::now() >= deadline) break;
    waitForAny(probes, deadline);
  }
  std::vector<ProbeOutcome> out;
  for (auto& p : probes) {
    giveUp(p);
    out.push_back({*p.rtt, std::move(p.lookupError)});
  }
  return out;
}

int64_t tcpRTT(const std::string& hostPort, std::chrono::milliseconds timeout) {
  return probeAll({hostPort}, timeout).front().rttMs;
}

void sortExitProbes(std::vector<ExitProbe>& probes) {
  std::stable_sort(probes.begin(), probes.end(), [](const ExitProbe& a, const ExitProbe& b) {
    bool aDirect = a.id == kDirectID, bDirect = b.id == kDirectID;
    if (aDirect != bDirect) return aDirect;
    bool aFailed = a.rttMs == -1, bFailed = b.rttMs == -1;
    if (aFailed != bFailed) return bFailed;
    return a.rttMs < b.rttMs;
  });
}

std::vector<ExitProbe> Daemon::probeExits() {
  auto v4 = loadVadroEndpointV4(vadroConfig);
  if (!v4 && v4.error().code() == ELOOP) log->warn("vadro config refused", {{"path", vadroConfig}, {"err", v4.error()}});
  auto candidates = exitCandidates(v4 ? *v4 : std::string(service::kEndpointV4), seams.exitProbePort);
  // All on this thread, side by side: a probe needs no thread that might not start.
  std::vector<std::string> hosts;
  for (const auto& c : candidates) hosts.push_back(c.host);
  auto outcomes = probeAll(hosts, seams.exitProbeTimeout);
  std::vector<ExitProbe> results;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (outcomes[i].lookupError)
      log->warn("exit probe failed", {{"id", candidates[i].id}, {"err", *outcomes[i].lookupError}});
    results.push_back({candidates[i].id, candidates[i].label, outcomes[i].rttMs});
  }
  sortExitProbes(results);
  return results;
}

}  // namespace ostrel::daemon
