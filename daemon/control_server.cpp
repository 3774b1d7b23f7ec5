#include "daemon/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "common/ip.h"
#include "common/peer_account.h"
#include "common/text.h"
#include "daemon/config_file.h"
#include "daemon/daemon.h"

namespace ostrel::daemon {

ControlServer::~ControlServer() { stop(); }

void chownSocket(const std::string& path) {
  auto [uid, gid] = consoleUIDGID();
  while (::chown(path.c_str(), uid, gid) != 0 && errno == EINTR) {
  }
  (void)::chmod(path.c_str(), 0660);
}

Result<void> ControlServer::listen(const std::string& path) {
  (void)::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("listen unix " + path + ": invalid argument");
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  mode_t old = ::umask(0177);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int err = fd ? 0 : errno;
  if (fd && (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(fd.get(), SOMAXCONN) != 0))
    err = errno;
  ::umask(old);
  if (err) return Error("listen unix " + path + ": bind: " + toLower(std::strerror(err)), err);
  listener_ = std::move(fd);
  chownSocket(path);
  return {};
}

namespace {

// Failures that pass: connections and memory come back as clients leave.
bool passingAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Root and the console user command the daemon. The socket's group, that of
// /dev/console, may open the file too: its other members are turned away.
std::optional<std::string> refusalFor(std::optional<uid_t> uid) {
  if (!uid) return "permission denied: the peer's account cannot be told";
  if (*uid == 0 || *uid == consoleUIDGID().first) return std::nullopt;
  return "permission denied: uid " + std::to_string(*uid) + " is neither root nor the console user";
}

}  // namespace

Result<void> ControlServer::acceptLoop() {
  bool resting = false;  // within a run of passing failures, logged once
  bool refusing = false;  // within a run of refusals from one account, logged once
  std::optional<uid_t> refused;
  auto rest = [&](const std::string& why) {
    if (!resting) d_.log->warn("accept failed; retrying", {{"err", why}});
    resting = true;
    {
      // Ended connections keep their descriptors until reaped; with no
      // accept getting through, nothing else would reap them.
      std::lock_guard lock(mu_);
      reapLocked();
    }
    stopped_.waitFor(kAcceptBackoff);
  };
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      std::string why = std::string("accept unix ") + d_.sock + ": " + toLower(std::strerror(err));
      if (!stopping_ && passingAcceptError(err)) {
        rest(why);
        continue;
      }
      listener_.reset();
      if (stopping_) return {};
      return Error(why, err);
    }
    const std::optional<uid_t> uid = peerUid(fd);
    if (auto refusal = refusalFor(uid)) {
      // Answered from here, without a thread or a place of the cap; a
      // fresh connection's buffer takes the one line.
      Reply reply;
      reply.msg = *refusal;
      (void)writeReply(fd, reply, MSG_DONTWAIT);
      ::close(fd);
      if (!refusing || uid != refused) {
        if (uid)
          d_.log->warn("control connection refused", {{"uid", *uid}});
        else
          d_.log->warn("control connection refused", {{"err", reply.msg}});
      }
      refusing = true;
      refused = uid;
      continue;
    }
    if (!serve(fd)) {
      rest("serve unix " + d_.sock + ": no thread for the connection");
      continue;
    }
    resting = false;
  }
}

bool ControlServer::serve(int fd) {
  auto conn = std::make_shared<Conn>();
  conn->fd = UniqueFd(fd);
  for (;;) {
    if (stopping_) return true;
    {
      std::lock_guard lock(mu_);
      reapLocked();
    }
    auto admitted = cap_.admit([this, weak = std::weak_ptr<Conn>(conn)] {
      auto c = weak.lock();
      std::lock_guard lock(mu_);
      if (c && c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);  // wakes its wait
    });
    if (admitted.place) {
      conn->place = std::move(admitted.place);
      break;
    }
    cap_.waitForRoom(admitted);
  }
  std::lock_guard lock(mu_);
  if (stopping_) return true;  // stop() has taken the connections already
  Conn* c = conn.get();
  try {
    c->thread = std::thread([this, c] {
      handleConn(*c);
      std::lock_guard ended(mu_);
      c->fd.reset();  // first: no descriptor outlives its place
      c->place.reset();
      c->done = true;
    });
  } catch (const std::system_error&) {
    return false;  // the connection closes with conn
  }
  conns_.push_back(std::move(conn));
  return true;
}

void ControlServer::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::stop() {
  if (stopping_.exchange(true)) return;
  stopped_.signal();
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
    conns.swap(conns_);
  }
  cap_.wake();  // an accept waiting for room
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
}

bool writeReply(int fd, const Reply& reply, int flags) {
  std::string line = encodeLine(toJson(reply)) + "\n";
  ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | flags);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return static_cast<size_t>(n) == line.size();
}

void ControlServer::handleConn(Conn& conn) {
  using Clock = std::chrono::steady_clock;
  const int fd = conn.fd.get();
  auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(limits_.clientTime);
  timeval tv{static_cast<time_t>(sendLimit.count() / 1000000), static_cast<suseconds_t>(sendLimit.count() % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  ConnectionCap::Place& place = *conn.place;
  auto deadline = Clock::now() + limits_.clientTime;  // for the line being read
  LineFramer lines(budget_);
  for (;;) {
    if (auto line = lines.line()) {
      if (!place.atWork()) return;  // given up for a newcomer
      auto req = decodeRequest(*line);
      lines.pop();
      Reply reply;
      if (!req) {
        reply.ok = false;
        reply.msg = "bad json: " + req.error().message();
      } else {
        reply = dispatch(d_, req->cmd, req->args);
      }
      // The client's time starts again: to take this reply and send the next
      // line; or its turn is over, for a newcomer that waits at the cap.
      bool keep = place.quiet();
      deadline = Clock::now() + limits_.clientTime;
      if (!writeReply(fd, reply) || !keep) return;
      continue;
    }
    if (lines.finished()) return;
    char chunk[65536];
    size_t room = std::min(sizeof chunk, lines.room());
    if (room == 0) return;  // too long: no reply to it
    // Out of time: no reply to the unfinished line either.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, chunk, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return;
    if (n == 0) {
      lines.finish();
      continue;
    }
    if (!place.quiet()) return;
    if (!lines.append({chunk, static_cast<size_t>(n)})) return;  // no room: as too long
  }
}

// ------------------------------------------------------------ command table

namespace {

Reply withStatus(Daemon& d, bool ok, std::string msg) {
  Reply r;
  r.ok = ok;
  r.msg = std::move(msg);
  r.status = d.status();
  return r;
}

Reply plain(bool ok, std::string msg) {
  Reply r;
  r.ok = ok;
  r.msg = std::move(msg);
  return r;
}

bool isIPLiteral(const std::string& s) { return IpAddress::parse(s).has_value(); }

// "exclude" and "include" succeeded: direct domains follow the file, and the
// routes follow when a tunnel is up. The error when they cannot.
Result<void> excludeFollowUp(Daemon& d) {
  d.refreshDirectDoms();
  std::string iface;
  bool on;
  uint64_t gen;
  {
    std::lock_guard lock(d.tmu);
    iface = d.tunIface;
    on = d.tunnelOn;
    gen = d.routeGen.load();
  }
  if (on && !iface.empty()) return d.tasks.spawn([&d, iface, gen] { d.assertRouting(iface, gen); });
  return {};
}

// The change is in the file, but the routes the daemon should now change
// stay as they were.
Reply routesNotUpdated(Daemon& d, const std::string& change, const Error& why) {
  return withStatus(d, false, change + " saved, routes not updated: " + why.message());
}

Reply dnsCommand(Daemon& d, const std::vector<std::string>& args) {
  if (args.empty()) return plain(false, "usage: dns <off|cloudflare|adguard|nextdns|custom|default> [url]");
  const std::string& mode = args[0];
  std::string value = args.size() >= 2 ? args[1] : "";
  if (mode == "nextdns" && !value.empty() && value.find("://") == std::string::npos && !isIPLiteral(value)) {
    auto saved = d.rewriteConfig([&](FileConfig& cfg) {
      cfg.DNS.Profile = value;
      return Result<bool>(true);
    });
    if (!saved) return withStatus(d, false, saved.error().message());
    value.clear();
  }
  auto applied = d.applyDNS(mode, value);
  if (!applied) return withStatus(d, false, applied.error().message());
  return withStatus(d, true, *applied);
}

Reply excludeCommand(Daemon& d, const std::string& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return plain(false, "usage: " + cmd + " <ip|cidr|domain>");
  // No address, network or name holds one: as a C string it would stand for
  // whatever comes before it. Include still removes such an entry.
  if (cmd == "exclude" && args[0].find('\0') != std::string::npos)
    return plain(false, "exclude: entry holds a NUL byte");
  auto saved = d.rewriteConfig([&](FileConfig& cfg) {
    return cmd == "exclude" ? addExcludeTo(cfg, args[0]) : removeExcludeFrom(cfg, args[0]);
  });
  if (!saved) return plain(false, saved.error().message());
  if (auto followed = excludeFollowUp(d); !followed) return routesNotUpdated(d, cmd + " " + args[0], followed.error());
  return withStatus(d, true, cmd + " " + args[0]);
}

Reply nat64Command(Daemon& d, const std::vector<std::string>& args) {
  if (args.empty()) return withStatus(d, true, d.readConfig().NAT64Prefix);
  std::string prefix = trim(args[0]);
  auto saved = d.rewriteConfig([&](FileConfig& cfg) {
    cfg.NAT64Prefix = prefix;
    return Result<bool>(true);
  });
  if (!saved) return withStatus(d, false, saved.error().message());
  return withStatus(d, true, "nat64 prefix saved (reconnect to apply): " + prefix);
}

Reply chinaDirectCommand(Daemon& d, const std::vector<std::string>& args) {
  if (args.empty()) return withStatus(d, true, d.readConfig().ChinaDirect ? "on" : "off");
  bool on = args[0] == "on" || args[0] == "true";
  bool wasOn = false;
  auto saved = d.rewriteConfig([&](FileConfig& cfg) {
    wasOn = cfg.ChinaDirect;
    cfg.ChinaDirect = on;
    return Result<bool>(true);
  });
  if (!saved) return withStatus(d, false, saved.error().message());
  // The China routes a batch installed would keep bypassing the tunnel.
  std::string done = std::string("china_direct ") + (on ? "on" : "off");
  if (wasOn && !on)
    if (auto dropping = d.tasks.spawn([&d] { d.dropUnwantedRoutes(); }); !dropping)
      return routesNotUpdated(d, done, dropping.error());
  return withStatus(d, true, done);
}

// A file that cannot be read says nothing of the excludes: the reply says
// so, as any failure does, and still tells the rest of the status.
Reply statusCommand(Daemon& d) {
  std::optional<Error> unreadable;
  Reply r;
  r.status = d.status(&unreadable);
  r.ok = !unreadable;
  if (unreadable) r.msg = unreadable->wrap("load config: ").message();
  return r;
}

}  // namespace

Reply dispatch(Daemon& d, const std::string& cmd, const std::vector<std::string>& args) {
  if (cmd == "ping") return withStatus(d, true, "pong");
  if (cmd == "status") return statusCommand(d);
  if (cmd == "stats") {
    Reply r = withStatus(d, true, "");
    r.stats = d.stats();
    return r;
  }
  if (cmd == "start") {
    auto started = d.startTunnel();
    return withStatus(d, started.ok(), started.ok() ? "tunnel starting" : started.error().message());
  }
  if (cmd == "stop") {
    d.stopTunnel();
    return withStatus(d, true, "tunnel stopped");
  }
  if (cmd == "restart") {
    auto restarted = d.reconnectTunnel();
    return withStatus(d, restarted.ok(), restarted.ok() ? "tunnel reconnecting" : restarted.error().message());
  }
  if (cmd == "dns") return dnsCommand(d, args);
  if (cmd == "exclude" || cmd == "include") return excludeCommand(d, cmd, args);
  if (cmd == "nat64") return nat64Command(d, args);
  if (cmd == "chinadirect") return chinaDirectCommand(d, args);
  if (cmd == "probe-exits") {
    auto probes = d.probeExits();
    Reply r = withStatus(d, true, "exit probes done");
    r.exitProbes = std::move(probes);
    return r;
  }
  if (cmd == "chinaip-refresh") {
    // A refresh already running answers this request as well.
    auto started = d.startChinaRefresh();
    if (!started) return withStatus(d, false, started.error().wrap("china ip refresh: ").message());
    return withStatus(d, true, "china ip list refresh started");
  }
  return plain(false, "unknown cmd: " + cmd);
}

// ------------------------------------------------------------ status records

Status Daemon::status(std::optional<Error>* unreadable) {
  Status s;
  {
    std::lock_guard lock(tmu);
    s.tunIface = tunIface;
    s.tunErr = tunErr;
    s.tunnelOn = tunnelOn;
    s.connected = tunConnected;
  }
  {
    std::lock_guard lock(mu);
    s.dnsMode = dnsMode;
    s.dnsUpstream = dnsUpstream;
    s.dnsErr = dnsErr;
    s.dnsRunning = px != nullptr;
  }
  LoadedConfig loaded = loadConfig();
  s.excludes = std::move(loaded.cfg.Excludes);
  if (unreadable) *unreadable = std::move(loaded.readError);
  s.ok = s.tunnelOn && s.connected && !s.tunIface.empty() && s.tunErr.empty();
  s.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
  s.routeGen = routeGen.load();
  s.listen = listen;
  s.vadroConfig = vadroConfig;
  s.version = kVersion;
  return s;
}

Stats Daemon::stats() {
  Stats s;
  {
    std::lock_guard lock(rmu);
    s.directRoutes = static_cast<int64_t>(directPins.size());
  }
  s.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
  s.reconnects = statReconnects.load();
  s.asserts = statAsserts.load();
  s.heals = statHeals.load();
  s.dnsQueries = statDNSQueries.load();
  s.dnsPins = statDNSPins.load();
  return s;
}

Result<void> Daemon::Serve() {
  if (auto listening = server_->listen(sock); !listening) return listening;
  log->info("ostreld listening", {{"sock", sock}, {"dns", listen}});
  return server_->acceptLoop();
}

void Daemon::stopServing() {
  if (server_) server_->stop();
}

}  // namespace ostrel::daemon
