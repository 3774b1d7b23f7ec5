// A scripted daemon for the controller's tests: a Unix control socket that
// answers each request line through a handler (cmd, args) -> reply line and
// records every request it reads. A handler that returns nothing closes the
// connection without an answer, like a daemon that has gone away.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace ostrel::app::testing {

// One parsed request line: cmd is the JSON "cmd" field, or "" when it is absent. args are the
// strings of an "args" array. A line that fails to parse, or has a field of the wrong type, is
// recorded with cmd "<bad request>".
struct ControlRequest {
  std::string cmd;
  std::vector<std::string> args;
};

class ControlSocketPeer {
 public:
  using Handler = std::function<std::optional<std::string>(const ControlRequest&)>;

  // The thread starts only if bind and listen both succeed; otherwise the peer never serves or
  // records anything. The unlink first removes a stale socket file so that bind can succeed. The
  // path is cut to sun_path minus one byte, which keeps the zeroed final byte as the terminator.
  ControlSocketPeer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_.get(), 32) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, so serve returns and join completes before the
  // socket file and the members go.
  ~ControlSocketPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  ControlSocketPeer(const ControlSocketPeer&) = delete;
  ControlSocketPeer& operator=(const ControlSocketPeer&) = delete;

  const std::string& path() const { return path_; }

  void setHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Returns a copy taken under the lock, so callers can read it while the serving thread keeps
  // appending.
  std::vector<ControlRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The commands received so far, in order, leaving out cmd "skip".
  std::vector<std::string> commands(const std::string& skip = "") const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.cmd != skip) out.push_back(r.cmd);
    return out;
  }
  size_t count(const std::string& cmd) const {
    size_t n = 0;
    for (const auto& r : requests()) n += r.cmd == cmd;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // Reply lines.
  static std::string ok(const std::string& msg = "", const nlohmann::json& status = nullptr) {
    // For example, ok("pong") gives {"msg":"pong","ok":true} plus a newline, since the default
    // json object orders its keys.
    nlohmann::json j{{"ok", true}};
    if (!msg.empty()) j["msg"] = msg;
    if (!status.is_null()) j["status"] = status;
    return j.dump() + "\n";
  }
  static std::string refused(const std::string& msg = "", const nlohmann::json& status = nullptr) {
    nlohmann::json j{{"ok", false}};
    if (!msg.empty()) j["msg"] = msg;
    if (!status.is_null()) j["status"] = status;
    return j.dump() + "\n";
  }

 private:
  // Serves one connection at a time, one request per connection. The request is read byte by byte
  // up to a newline or end of stream. The connection closes when conn leaves scope after the
  // reply.
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string line;
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
      ControlRequest request;
      try {
        auto j = nlohmann::json::parse(line);
        request.cmd = j.value("cmd", "");
        if (j.contains("args") && j["args"].is_array())
          for (const auto& a : j["args"]) request.args.push_back(a.get<std::string>());
      } catch (const std::exception&) {
        request.cmd = "<bad request>";
      }
      // The request is recorded before the handler runs, so a silent answer is still counted. The
      // handler is copied under the lock and called outside it, so a slow handler never blocks
      // setHandler or requests().
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        handler = handler_;
      }
      if (auto answer = handler(request)) send(conn.get(), *answer);
    }
  }
  // Loops over partial sends and stops at the first error. MSG_NOSIGNAL keeps a client that has
  // already closed from raising SIGPIPE.
  static void send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(size_t(n));
    }
  }

  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<ControlRequest> requests_;
};

}  // namespace ostrel::app::testing
