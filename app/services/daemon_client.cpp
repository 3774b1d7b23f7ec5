/*
 * Speaks the daemon's line protocol over a Unix stream socket. call() encodes one JSON request
 * line, connects with a bounded wait, sends the line, reads up to the first line feed within one
 * deadline, and decodes the reply into Reply and Status. The setting commands wrap call() and turn
 * a reply with ok false into commandFailed. waitUntilReady repeats "status" calls until the
 * readiness test passes. DaemonError packs a kind and its text into an Error whose code is 7100
 * plus the kind, and from() unpacks it, so error() and from() must stay in step.
 */
#include "app/services/daemon_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/event.h"
#include "common/json_parse.h"
#include "common/unique_fd.h"

namespace ostrel::app {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Error codes of the DaemonError kinds; far from every errno.
constexpr int kDaemonErrorCodeBase = 7100;

// The portable bound of sockaddr_un's path, terminating zero included.
constexpr size_t kMaxSocketPath = 104;

struct Description {
  const char* english;
  const char* chinese;
};

// Gives each kind's prefix in both languages. For the first four kinds the text is appended
// straight after the prefix, which is why those prefixes end in a colon and blank.
Description describeKind(DaemonErrorKind kind) {
  switch (kind) {
    case DaemonErrorKind::connectFailed: return {"Cannot reach ostreld: ", "无法连接 ostreld："};
    case DaemonErrorKind::commandFailed: return {"ostreld command failed: ", "ostreld 命令失败："};
    case DaemonErrorKind::notReady: return {"Real TUN not ready: ", "真全局 TUN 未就绪："};
    case DaemonErrorKind::installFailed: return {"Failed to install ostreld: ", "安装 ostreld 失败："};
    case DaemonErrorKind::binaryNotFound:
      return {"ostreld not found — run macos/daemon/Scripts/build.sh",
              "找不到 ostreld。请运行 macos/daemon/Scripts/build.sh"};
    case DaemonErrorKind::installCanceled:
      return {"Admin authorization canceled — real TUN needs ostreld daemon",
              "已取消管理员授权 — 真全局需安装 ostreld 守护进程"};
  }
  // The switch returns for every enumerator, so this is reached only for a value outside the enum;
  // the empty pair keeps description() defined.
  return {"", ""};
}

// The two install kinds are complete without text: description() appends nothing for them, and
// from() rebuilds them without needing a cause.
bool carriesText(DaemonErrorKind kind) {
  return kind != DaemonErrorKind::binaryNotFound && kind != DaemonErrorKind::installCanceled;
}

std::string errnoText(int err) { return std::to_string(err); }

// Decoding of the app's reply records: absent and null read as nothing, a
// value of another JSON type fails the whole reply.
class Fields {
 public:
  // Holds a reference to the object, which must outlive the Fields; in each caller both live in
  // the same scope. The prefix only names the field in error messages.
  Fields(const json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  // A null value reads like an absent key, so a daemon that writes null and one that leaves the
  // key out decode the same.
  const json* get(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  // Each reader leaves out untouched when the key is absent or null, and sets it only after the
  // type check passes.
  Result<void> text(const char* key, std::optional<std::string>& out) const {
    const json* v = get(key);
    if (!v) return {};
    if (!v->is_string()) return wrong(key, "a string");
    out = v->get<std::string>();
    return {};
  }

  Result<void> boolean(const char* key, std::optional<bool>& out) const {
    const json* v = get(key);
    if (!v) return {};
    if (!v->is_boolean()) return wrong(key, "a Boolean");
    out = v->get<bool>();
    return {};
  }

  Result<void> int64(const char* key, std::optional<int64_t>& out) const {
    const json* v = get(key);
    if (!v) return {};
    // nlohmann stores a non-negative integer as unsigned, so 9223372036854775808 arrives unsigned
    // and is refused here instead of wrapping to a negative int64.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
      return wrong(key, "a signed 64-bit integer");
    out = v->get<int64_t>();
    return {};
  }

  Result<void> uint64(const char* key, std::optional<uint64_t>& out) const {
    const json* v = get(key);
    if (!v) return {};
    // Negative numbers are stored signed, so a negative value fails here rather than turning into
    // a huge unsigned one.
    if (!v->is_number_unsigned()) return wrong(key, "an unsigned 64-bit integer");
    out = v->get<uint64_t>();
    return {};
  }

  Result<void> texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const json* v = get(key);
    if (!v) return {};
    if (!v->is_array()) return wrong(key, "a list of strings");
    // The list is built apart and moved into out only when every element is a string, so a failure
    // part way through leaves out unset.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return wrong(key, "a list of strings");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }

 private:
  Error wrong(const char* key, const char* want) const {
    // With prefix "status." and key "uptime_sec" this reads: decode reply: "status.uptime_sec" is
    // not a signed 64-bit integer.
    return Error("decode reply: \"" + prefix_ + key + "\" is not " + want);
  }

  const json& object_;
  std::string prefix_;
};

Result<DaemonClient::Status> decodeStatus(const json& j) {
  DaemonClient::Status s;
  Fields f(j, "status.");
  // Every reader runs while the braced list is built, left to right, before any result is tested;
  // the loop then returns the first failure in list order and drops s.
  for (Result<void> r :
       {f.boolean("ok", s.ok), f.boolean("tunnel_on", s.tunnelOn), f.boolean("connected", s.connected),
        f.text("tun_iface", s.tunIface), f.text("tun_err", s.tunErr), f.text("dns_mode", s.dnsMode),
        f.text("dns_upstream", s.dnsUpstream), f.boolean("dns_running", s.dnsRunning), f.text("dns_err", s.dnsErr),
        f.text("listen", s.listen), f.texts("excludes", s.excludes), f.int64("uptime_sec", s.uptimeSec),
        f.uint64("route_gen", s.routeGen), f.text("version", s.version)})
    if (!r) return r.error();
  return s;
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool isReady(const DaemonClient::Status& s) {
  // A daemon's ok true decides alone. Otherwise the tunnel must be on and connected, name a
  // non-empty interface, and report no error; a field that is absent counts as not satisfied.
  if (s.ok == true) return true;
  return s.tunnelOn == true && s.connected == true && nonEmpty(s.tunIface) && !nonEmpty(s.tunErr);
}

// The text of the readiness time-out, from the last status seen.
std::string notReadyText(const std::optional<DaemonClient::Status>& last) {
  // Prefers the daemon's own error. Failing that, a connected status gives its interface name.
  // With no status seen, or neither field set, a fixed time-out text is used.
  if (last && nonEmpty(last->tunErr)) return *last->tunErr;
  if (last && last->connected == true && nonEmpty(last->tunIface)) return *last->tunIface;
  return "timeout waiting for MASQUE connect";
}

Result<void> settingCommand(std::string_view cmd, const std::vector<std::string>& args, const std::string& sock,
                            const char* fallback, std::stop_token stop = {}) {
  // Uses the default Limits. A transport or decode failure passes through as its own error; a
  // reply with ok false becomes commandFailed carrying msg, or the fallback text when msg is
  // absent.
  auto reply = DaemonClient::call(cmd, args, sock, {}, std::move(stop));
  if (!reply) return reply.error();
  if (!reply->ok) return DaemonError::commandFailed(reply->msg.value_or(fallback));
  return {};
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to [0, INT32_MAX] because poll takes an int timeout. A passed deadline gives 0, so
  // poll returns at once.
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
}

Result<void> connectTo(int fd, const std::string& sock, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Both bounds hold, and the copy includes the terminating zero, so a 103-character path is the
  // longest accepted even where sun_path is larger.
  if (sock.size() + 1 > kMaxSocketPath || sock.size() + 1 > sizeof addr.sun_path)
    return DaemonError::connectFailed("sock path too long");
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // A daemon whose backlog is full would hold connect() without a bound.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return DaemonError::connectFailed("connect " + sock + " failed (errno=" + errnoText(errno) +
                                      ") — install ostreld first");
  return {};
}

// Reads until the first line feed, the end of the stream or the deadline.
Result<std::string> readLine(int fd, Clock::time_point deadline, size_t maxReply) {
  std::string buf;
  char chunk[65536];
  // The deadline is tested only here, so a poll time-out (ready 0) or an EINTR loops back and ends
  // the loop once time has run out.
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno != EINTR) return DaemonError::connectFailed("read failed errno=" + errnoText(errno));
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DaemonError::connectFailed("read failed errno=" + errnoText(errno));
    // End of stream stops reading; a reply that never reached a line feed is then reported as
    // truncated below.
    if (n == 0) break;
    size_t before = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    // Only the newly appended bytes are searched, so the scan stays linear as buf grows; bytes
    // after the first line feed are cut by the resize below.
    if (buf.find('\n', before) != std::string::npos) break;
    // Tested only while no line feed has arrived, after the append, so buf can reach at most
    // maxReply plus one 64 KiB chunk before this fires.
    if (buf.size() > maxReply) return DaemonError::connectFailed("reply too long");
  }
  size_t nl = buf.find('\n');
  // Covers a passed deadline, an early close and an empty stream alike.
  if (nl == std::string::npos) return DaemonError::connectFailed("empty/truncated reply");
  buf.resize(nl);
  return buf;
}

}  // namespace

std::string DaemonError::description(AppLanguage language) const {
  Description d = describeKind(kind);
  // For example, connectFailed with text "socket()" in English reads "Cannot reach ostreld:
  // socket()".
  std::string out = language == AppLanguage::chinese ? d.chinese : d.english;
  if (carriesText(kind)) out += text;
  return out;
}

Error DaemonError::error() const {
  // The code is 7100 plus the enumerator's position, so notReady gives 7102 and installCanceled
  // 7105.
  int code = kDaemonErrorCodeBase + static_cast<int>(kind);
  if (!carriesText(kind)) return Error(description(AppLanguage::english), code);
  // The text becomes the innermost error and the English prefix is wrapped around it; from() reads
  // it back through root().
  return Error(text, code).wrap(describeKind(kind).english);
}

std::optional<DaemonError> DaemonError::from(const Error& error) {
  int k = error.code() - kDaemonErrorCodeBase;
  // Codes outside 7100 to 7105 belong to other errors. The upper bound is the last enumerator, so
  // a kind added after installCanceled needs this test changed.
  if (k < 0 || k > static_cast<int>(DaemonErrorKind::installCanceled)) return std::nullopt;
  auto kind = static_cast<DaemonErrorKind>(k);
  if (!carriesText(kind)) return DaemonError{kind, {}};
  // A text-carrying kind needs a cause, which error() always adds through wrap(). A bare Error
  // that only shares the code is not taken for a DaemonError.
  if (!error.cause()) return std::nullopt;
  // The text is the innermost cause, also under context added by wrap().
  return DaemonError{kind, error.root().message()};
}

std::string describe(const Error& error, AppLanguage language) {
  if (auto d = DaemonError::from(error)) return d->description(language);
  return error.message();
}

std::string DaemonClient::encodeRequest(std::string_view cmd, const std::vector<std::string>& args) {
  json j{{"cmd", cmd}};
  // args is left out when empty, so a ping goes out as {"cmd":"ping"}.
  if (!args.empty()) j["args"] = args;
  // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing,
  // so any argument can be sent.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<DaemonClient::Reply> DaemonClient::decodeReply(std::string_view line) {
  auto parsed = parseJson(line);
  if (!parsed) return parsed.error().wrap("decode reply: ");
  const json& j = *parsed;
  if (!j.is_object()) return Error("decode reply: not an object");
  Reply reply;
  auto ok = j.find("ok");
  // Only ok is required. msg and status are optional, and null reads as absent.
  if (ok == j.end()) return Error("decode reply: \"ok\" is missing");
  if (!ok->is_boolean()) return Error("decode reply: \"ok\" is not a Boolean");
  reply.ok = ok->get<bool>();
  Fields f(j, "");
  if (auto r = f.text("msg", reply.msg); !r) return r.error();
  if (const json* status = f.get("status")) {
    if (!status->is_object()) return Error("decode reply: \"status\" is not an object");
    auto s = decodeStatus(*status);
    if (!s) return s.error();
    reply.status = std::move(*s);
  }
  return reply;
}

Result<DaemonClient::Reply> DaemonClient::call(std::string_view cmd, const std::vector<std::string>& args,
                                               const std::string& sock, const Limits& limits, std::stop_token stop) {
  // The trailing line feed frames the request, just as readLine frames the reply.
  std::string request = encodeRequest(cmd, args) + "\n";
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return DaemonError::connectFailed("socket()");
  // A stop request shuts the socket down, which ends any wait on it.
  std::stop_callback shut(stop, [fd = fd.get()] { ::shutdown(fd, SHUT_RDWR); });
  auto cancelled = [&stop] { return stop.stop_requested(); };
  // cancelled() is tested after each blocking step. A shutdown makes that step fail, and the
  // failure would otherwise be reported as a real connect, write or read error.
  if (cancelled()) return DaemonError::connectFailed("cancelled");
  // One deadline covers the whole exchange. connect gets the full limit through SO_SNDTIMEO, and
  // reading gets whatever time is left of it.
  auto deadline = Clock::now() + limits.exchange;
  auto connected = connectTo(fd.get(), sock, limits.exchange);
  if (cancelled()) return DaemonError::connectFailed("cancelled");
  if (!connected) return connected.error();
  ssize_t sent;
  do {
    sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);  // a closed peer is no SIGPIPE
  } while (sent < 0 && errno == EINTR);
  if (cancelled()) return DaemonError::connectFailed("cancelled");
  // A send that writes fewer bytes than the request, or fails, ends the exchange as a write
  // failure.
  if (sent != static_cast<ssize_t>(request.size())) return DaemonError::connectFailed("write failed");
  auto line = readLine(fd.get(), deadline, limits.maxReply);
  if (cancelled()) return DaemonError::connectFailed("cancelled");
  if (!line) return line.error();
  return decodeReply(*line);
}

bool DaemonClient::isReachable(const std::string& sock, const Limits& limits) {
  auto reply = call("ping", {}, sock, limits);
  // A reply with ok false still counts if it carries a status; any transport or decode failure
  // means unreachable.
  return reply && reply->status.has_value();
}

Result<void> DaemonClient::setDNS(const std::string& mode, const std::optional<std::string>& custom,
                                  const std::string& sock, std::stop_token stop) {
  std::vector<std::string> args{mode};
  // args is [mode] or [mode, custom]; an empty custom is not sent.
  if (custom && !custom->empty()) args.push_back(*custom);
  return settingCommand("dns", args, sock, "dns failed", std::move(stop));
}

Result<void> DaemonClient::exclude(const std::string& entry, const std::string& sock, std::stop_token stop) {
  return settingCommand("exclude", {entry}, sock, "exclude failed", std::move(stop));
}

Result<void> DaemonClient::include(const std::string& entry, const std::string& sock, std::stop_token stop) {
  return settingCommand("include", {entry}, sock, "include failed", std::move(stop));
}

Result<void> DaemonClient::setNAT64(const std::string& prefix, const std::string& sock, std::stop_token stop) {
  return settingCommand("nat64", {prefix}, sock, "nat64 failed", std::move(stop));
}

Result<void> DaemonClient::setChinaDirect(bool on, const std::string& sock, std::stop_token stop) {
  // The Boolean goes on the wire as the word "on" or "off".
  return settingCommand("chinadirect", {on ? "on" : "off"}, sock, "chinadirect failed", std::move(stop));
}

Result<DaemonClient::Status> DaemonClient::waitUntilReady(std::chrono::milliseconds timeout, const std::string& sock,
                                                          std::chrono::milliseconds pollInterval,
                                                          std::stop_token stop) {
  auto deadline = Clock::now() + timeout;
  std::optional<Status> last;
  for (;;) {
    // Stop and deadline are tested at the top of each pass. Each call uses the default 30-second
    // exchange limit, independent of timeout, so one pass can run past the deadline.
    if (stop.stop_requested()) return DaemonError::notReady("cancelled");
    if (Clock::now() >= deadline) return DaemonError::notReady(notReadyText(last));
    if (auto reply = call("status", {}, sock, {}, stop)) {
      // A failed call keeps the previous last; a reply without a status resets it to none, which
      // affects notReadyText.
      last = reply->status;
      if (last && isReady(*last)) return *last;
      // A reported error while the tunnel is not on is treated as final, and waiting ends at once.
      if (last && nonEmpty(last->tunErr) && last->tunnelOn != true) return DaemonError::commandFailed(*last->tunErr);
    }
    (void)sleepUnlessStopped(std::min(pollInterval, std::chrono::milliseconds(remainingMs(deadline))), stop);
  }
}

}  // namespace ostrel::app
