// What the tunnel tests share: the engine's config.json for a test edge,
// named network namespaces (client, edge, far) joined by veth pairs, work on
// a thread inside a namespace, and UDP and TCP echo services with their
// clients. Names carry the pid; everything is removed again.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "engine/config/keys.h"

namespace ostrel::testing {

inline std::string makeTempDirFor(const char* tag) {
  std::string tmpl = std::string("/tmp/ostrel-") + tag + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

// The device key (config.json's "private_key") and the edge's key, whose
// public half config.json pins.
struct EdgeKeys {
  engine::EcPrivateKey device = *engine::EcPrivateKey::generate();
  engine::EcPrivateKey edge = *engine::EcPrivateKey::generate();

  std::string edgeKeyPem() const { return engine::pemEncode("EC PRIVATE KEY", *edge.sec1()); }
  // config.json with both endpoints at host and the device address ipv4.
  std::string configJson(const std::string& host, const std::string& ipv4 = "172.16.0.2") const {
    return "{\"private_key\":\"" + engine::base64Encode(*device.sec1()) + "\",\"endpoint_v4\":\"" + host +
           "\",\"endpoint_v6\":\"\",\"endpoint_h2_v4\":\"" + host + "\",\"endpoint_h2_v6\":\"\"," +
           "\"endpoint_pub_key\":\"" + jsonEscape(engine::pemEncode("PUBLIC KEY", *edge.publicKey()->spki())) +
           "\",\"id\":\"test-device\",\"access_token\":\"secret\",\"ipv4\":\"" + ipv4 +
           "\",\"ipv6\":\"2606:4700:110:8a36:df92:102a:9602:fa18\"}";
  }

 private:
  static std::string jsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  }
};

// ip(8) with args; "" on success, else what failed.
inline std::string ipRun(const std::vector<std::string>& args) {
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  RunResult r = runProcess("/usr/sbin/ip", args, o);
  return r.success() ? "" : "ip " + join(args, " ") + ": " + r.failureText() + ": " + trim(r.out);
}

// A named network namespace (/var/run/netns/NAME) for the life of the object.
class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    ipRun({"netns", "del", name_});  // a leftover of a crashed run
    failure_ = ipRun({"netns", "add", name_});
    if (failure_.empty()) failure_ = ip({"link", "set", "lo", "up"});
  }
  ~NetNs() {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
    ipRun({"netns", "del", name_});
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  const std::string& failure() const { return failure_; }
  // ip -n NAME args
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return ipRun(args);
  }
  // Writes a sysctl of the namespace ("net/ipv4/ip_forward").
  void sysctl(const std::string& key, const std::string& value) const {
    run([&] { [[maybe_unused]] auto r = writeFileInPlace("/proc/sys/" + key, value + "\n", 0644); });
  }
  // Runs fn on a thread that has entered the namespace and waits for it;
  // threads and programs fn starts are inside it too.
  void run(const std::function<void()>& fn) const {
    std::thread([&] {
      if (enter()) fn();
    }).join();
  }
  // Enters the namespace on the calling thread.
  bool enter() const {
    UniqueFd ns(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    return ns && ::setns(ns.get(), CLONE_NEWNET) == 0;
  }
  std::vector<pid_t> pids() const {
    RunOptions o;
    o.output = OutputMode::StdoutOnly;
    std::vector<pid_t> out;
    for (const auto& f : fields(runProcess("/usr/sbin/ip", {"netns", "pids", name_}, o).out))
      if (auto v = parseInt(f)) out.push_back(pid_t(*v));
    return out;
  }

 private:
  std::string name_, failure_;
};

// Gives the calling thread, and the programs it starts from now on, the file
// at path in place of /etc/resolv.conf, as `ip netns exec` does: a program in
// a test namespace must not ask the machine's own resolver, whose address lies
// outside. The thread gets a mount namespace of its own for it.
inline bool useResolvConf(const std::string& path) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
         ::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// client --veth-- edge --veth-- far, with the edge forwarding:
//   client 198.18.1.1/24 (default via the edge), edge 198.18.1.2/24 and
//   198.18.2.1/24, far 198.18.2.2/24 (default via the edge). The tunnel's
//   device address 172.16.0.2 goes back into the edge's TUN device.
struct ThreeNamespaces {
  static constexpr const char* kClientIp = "198.18.1.1";
  static constexpr const char* kEdgeIp = "198.18.1.2";
  static constexpr const char* kFarIp = "198.18.2.2";

  explicit ThreeNamespaces(const std::string& tag)
      : client("ostrel-" + tag + "-c-" + std::to_string(getpid())),
        edge("ostrel-" + tag + "-e-" + std::to_string(getpid())),
        far("ostrel-" + tag + "-f-" + std::to_string(getpid())) {
    failure = client.failure() + edge.failure() + far.failure();
    if (!failure.empty()) return;
    for (auto step : std::vector<std::function<std::string()>>{
             [&] { return ipRun({"link", "add", "ce-c", "netns", client.name(), "type", "veth", "peer", "name", "ce-e",
                                 "netns", edge.name()}); },
             [&] { return ipRun({"link", "add", "ef-e", "netns", edge.name(), "type", "veth", "peer", "name", "ef-f",
                                 "netns", far.name()}); },
             [&] { return client.ip({"addr", "add", "198.18.1.1/24", "dev", "ce-c"}); },
             [&] { return client.ip({"link", "set", "ce-c", "up"}); },
             [&] { return client.ip({"route", "add", "default", "via", kEdgeIp}); },
             [&] { return edge.ip({"addr", "add", "198.18.1.2/24", "dev", "ce-e"}); },
             [&] { return edge.ip({"link", "set", "ce-e", "up"}); },
             [&] { return edge.ip({"addr", "add", "198.18.2.1/24", "dev", "ef-e"}); },
             [&] { return edge.ip({"link", "set", "ef-e", "up"}); },
             [&] { return far.ip({"addr", "add", "198.18.2.2/24", "dev", "ef-f"}); },
             [&] { return far.ip({"link", "set", "ef-f", "up"}); },
             [&] { return far.ip({"route", "add", "default", "via", "198.18.2.1"}); },
         }) {
      failure = step();
      if (!failure.empty()) return;
    }
    edge.sysctl("net/ipv4/ip_forward", "1");
  }

  // Routes the device address into the edge's TUN device (after each start
  // of the edge: the device goes with its process).
  std::string routeEdgeTun(const std::string& tun) const {
    RunOptions o;
    o.timeout = std::chrono::seconds(10);
    o.input = "link set " + tun + " up\nroute replace 172.16.0.2/32 dev " + tun + "\n";
    RunResult r = runProcess("/usr/sbin/ip", {"-n", edge.name(), "-batch", "-"}, o);
    return r.success() ? "" : "ip -batch: " + r.failureText() + ": " + trim(r.out);
  }

  NetNs client, edge, far;
  std::string failure;
};

inline sockaddr_in inet(const char* ip, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}

// A socket of type bound to ip:port inside ns (any address for ip null).
inline UniqueFd boundSocket(const NetNs& ns, int type, const char* ip, uint16_t port) {
  UniqueFd fd;
  ns.run([&] {
    fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin = inet(ip ? ip : "0.0.0.0", port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) fd.reset();
  });
  return fd;
}

inline void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{long(t.count() / 1000), long(t.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// UDP and TCP echo on port in ns, on threads of their own until destroyed.
class EchoService {
 public:
  EchoService(const NetNs& ns, uint16_t port)
      : udp_(boundSocket(ns, SOCK_DGRAM, nullptr, port)), tcp_(boundSocket(ns, SOCK_STREAM, nullptr, port)) {
    if (!udp_ || !tcp_ || ::listen(tcp_.get(), 16) < 0) return;
    ok_ = true;
    threads_.emplace_back([this] { serveUdp(); });
    threads_.emplace_back([this] { serveTcp(); });
  }
  ~EchoService() {
    stop_ = true;
    ::shutdown(udp_.get(), SHUT_RDWR);
    ::shutdown(tcp_.get(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  // The source address of the last UDP datagram, as text.
  std::string lastUdpPeer() {
    std::lock_guard lock(mu_);
    return lastPeer_;
  }

 private:
  void serveUdp() {
    char buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || stop_) return;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      {
        std::lock_guard lock(mu_);
        lastPeer_ = text;
      }
      ::sendto(udp_.get(), buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void serveTcp() {
    std::vector<std::thread> conns;
    while (!stop_) {
      int c = ::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
      conns.emplace_back([this, c] {
        setTimeouts(c, std::chrono::milliseconds(10000));
        char buf[65536];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0 || stop_) return;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(c, buf + off, size_t(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
      });
    }
    for (auto& t : conns) t.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::close(c);
  }
  UniqueFd udp_, tcp_;
  std::mutex mu_;
  std::vector<int> conns_;  // closed once their threads have ended
  std::string lastPeer_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::vector<std::thread> threads_;
};

// One UDP datagram to ip:port from ns and its echo; "" when none came back.
// With dontFragment the datagram is never fragmented: it passes whole or
// not at all, as the path MTU that the system knows allows.
inline std::string udpRoundTrip(const NetNs& ns, const char* ip, uint16_t port, const std::string& payload,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                                bool dontFragment = false) {
  UniqueFd fd = boundSocket(ns, SOCK_DGRAM, nullptr, 0);
  if (!fd) return "";
  setTimeouts(fd.get(), wait);
  if (dontFragment) {
    int v = IP_PMTUDISC_DO;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  }
  sockaddr_in to = inet(ip, port);
  ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[65536];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A TCP connection from ns to ip:port.
inline UniqueFd tcpConnect(const NetNs& ns, const char* ip, uint16_t port,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  UniqueFd fd;
  ns.run([&] {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setTimeouts(fd.get(), wait);
    sockaddr_in to = inet(ip, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) fd.reset();
  });
  return fd;
}

// Sends data on a connected socket while reading as many bytes back.
inline std::string tcpEcho(int fd, const std::string& data) {
  std::thread sender([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += size_t(w);
    }
  });
  std::string back;
  char buf[65536];
  while (back.size() < data.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, size_t(n));
  }
  sender.join();
  return back;
}

// Entries of a /proc/self folder: descriptors or threads.
inline size_t countEntries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Polls cond every 10 ms until it holds or limit passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrel::testing
