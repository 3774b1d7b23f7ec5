#include "daemon/exit_probes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/config_json.h"
#include "common/files.h"
#include "common/json_errors.h"
#include "common/json_parse.h"
#include "common/service.h"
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

// A non-blocking connect to one address, waiting at most until deadline.
bool connectBefore(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

}  // namespace

int64_t tcpRTT(const std::string& hostPort, std::chrono::milliseconds timeout) {
  auto begin = std::chrono::steady_clock::now();
  auto deadline = begin + timeout;
  auto hp = splitHostPort(hostPort);
  if (!hp) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!connectBefore(*ai, deadline)) continue;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  }
  return -1;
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
  std::mutex resultMu;
  std::vector<ExitProbe> results;
  {
    std::vector<std::jthread> probes;
    for (const auto& c : candidates)
      probes.emplace_back([&, c] {
        int64_t rtt = tcpRTT(c.host, seams.exitProbeTimeout);
        std::lock_guard lock(resultMu);
        results.push_back({c.id, c.label, rtt});
      });
  }  // the jthreads join here
  sortExitProbes(results);
  return results;
}

}  // namespace ostrel::daemon
