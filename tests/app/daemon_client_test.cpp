/*
 * Exercises the daemon client first against a Unix-socket server and then against the real ostreld
 * binary started as a child process. The server runs on a background thread, answers each accepted
 * connection with a scripted action and records the request line it read. The tests cover the
 * bilingual error descriptions, JSON request encoding and strict reply decoding, exchange failures
 * and their fixed texts, readiness polling and its early exits, and cancellation through a
 * std::stop_token. Each Client test gets a fresh temporary folder whose ctl.sock path a
 * ScriptedDaemon binds. A ScriptedDaemon must outlive every call it serves, because its destructor
 * shuts the listener and joins the serving thread.
 */
#include "app/services/daemon_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;

namespace {

// Creates a unique folder named from the pid plus six characters that mkdtemp fills in, and
// removes it with everything inside on destruction; path() only joins a name, so the named file
// need not exist.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/ostrel-client-" + std::to_string(getpid()) + "-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Loops because a stream send may take only part of the buffer; MSG_NOSIGNAL keeps a peer that
// already closed from raising SIGPIPE, and an error or zero-byte send just stops, leaving the rest
// unsent.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// A control socket that answers each connection with a scripted action; it
// records every request line it reads.
class ScriptedDaemon {
 public:
  using Action = std::function<void(int fd, const std::string& request)>;

  ScriptedDaemon(std::string path, Action action) : path_(std::move(path)), action_(std::move(action)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy leaves room for the terminating zero; the old socket file is unlinked first because
    // bind fails on a path that already exists, which matters when one test binds the same path
    // twice.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 16 lets connections queue while the single serving thread is still busy running
    // an earlier action.
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept4 fail, which ends serve(); join then waits
  // for any action still running, so a test must release a blocking action before its daemon goes
  // out of scope.
  ~ScriptedDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  // Returns a copy under the lock because the serving thread appends to the list concurrently.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The args of the last request; empty when it had none.
  nlohmann::json lastArgs() const {
    // Returns null when nothing has been received yet, as distinct from the empty array for a
    // request without an args member; parse throws if the last line is not JSON.
    auto r = requests();
    if (r.empty()) return nullptr;
    auto j = nlohmann::json::parse(r.back());
    return j.contains("args") ? j["args"] : nlohmann::json::array();
  }

 private:
  // Handles one connection at a time: it reads byte by byte up to the first line feed so nothing
  // past the request is consumed, records the line (also when the peer closed before a line feed),
  // runs the action on the open connection, and closes it when conn leaves scope, which the client
  // sees as end of stream.
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // accept4 failing, as it does after the destructor's shutdown, ends the serving thread.
      if (!conn) return;
      std::string line;
      char c;
      while (::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      action_(conn.get(), line);
    }
  }

  std::string path_;
  Action action_;
  UniqueFd listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Writes a fixed text and nothing else; the text must carry its own line feed, and leaving it out
// is how a reply cut off before its end is scripted.
ScriptedDaemon::Action reply(std::string line) {
  return [line](int fd, const std::string&) { sendAll(fd, line); };
}

// Fails the test when the error is no DaemonError, then returns installCanceled, a kind no client
// test here expects, so the caller's comparison fails too.
DaemonErrorKind kindOf(const Error& e) {
  auto d = DaemonError::from(e);
  EXPECT_TRUE(d) << e.message();
  return d ? d->kind : DaemonErrorKind::installCanceled;
}

// Returns the bare DaemonError text, or a marked message for any other error, so a mismatch prints
// what actually came back.
std::string textOf(const Error& e) {
  auto d = DaemonError::from(e);
  return d ? d->text : "<not a DaemonError: " + e.message() + ">";
}

class Client : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared before sock, so the folder already exists when sock's path is built from it.
  std::string sock = dir.path("ctl.sock");
};

}  // namespace

TEST(DaemonErrorText, DescriptionsInBothLanguages) {
  struct Case {
    Error error;
    const char* english;
    const char* chinese;
  };
  const Case table[] = {
      {DaemonError::connectFailed("x"), "Cannot reach ostreld: x", "无法连接 ostreld：x"},
      {DaemonError::commandFailed("x"), "ostreld command failed: x", "ostreld 命令失败：x"},
      {DaemonError::notReady("x"), "Real TUN not ready: x", "真全局 TUN 未就绪：x"},
      {DaemonError::installFailed("x"), "Failed to install ostreld: x", "安装 ostreld 失败：x"},
      {DaemonError::binaryNotFound(), "ostreld not found — run macos/daemon/Scripts/build.sh",
       "找不到 ostreld。请运行 macos/daemon/Scripts/build.sh"},
      {DaemonError::installCanceled(), "Admin authorization canceled — real TUN needs ostreld daemon",
       "已取消管理员授权 — 真全局需安装 ostreld 守护进程"},
  };
  // For a DaemonError, message() is the English text; describe picks the language from the same
  // error.
  for (const auto& c : table) {
    EXPECT_EQ(c.error.message(), c.english);
    EXPECT_EQ(describe(c.error, AppLanguage::english), c.english);
    EXPECT_EQ(describe(c.error, AppLanguage::chinese), c.chinese);
  }
  // An ordinary error is no DaemonError, and describe returns its message unchanged even when
  // Chinese is asked for.
  Error plain("open x: no such file or directory", 2);
  EXPECT_FALSE(DaemonError::from(plain));
  EXPECT_EQ(describe(plain, AppLanguage::chinese), plain.message());
  // wrap puts a prefix on the message, yet from still recovers the inner text without it.
  EXPECT_EQ(textOf(DaemonError::connectFailed("socket()").wrap("ping: ")), "socket()");
}

TEST(DaemonClientWire, RequestsAndReplies) {
  // Keys come out sorted, args before cmd, and an empty argument list is left out entirely rather
  // than sent as an empty array.
  EXPECT_EQ(DaemonClient::encodeRequest("ping", {}), R"({"cmd":"ping"})");
  EXPECT_EQ(DaemonClient::encodeRequest("dns", {"custom", "1.1.1.1"}), R"({"args":["custom","1.1.1.1"],"cmd":"dns"})");

  // Snake_case fields map to camelCase members; uptime_sec accepts a negative value, route_gen the
  // full unsigned 64-bit range, a JSON null reads as an empty optional, an absent dns_err stays
  // empty, and an unknown member such as stats does not make decoding fail.
  auto full = DaemonClient::decodeReply(
      R"({"ok":true,"msg":"pong","stats":{"x":1},"status":{"ok":true,"tunnel_on":true,"connected":true,"tun_iface":"utun4",)"
      R"("dns_mode":"cloudflare","dns_running":true,"listen":"127.0.0.1:53","excludes":["10.0.0.0/8"],"uptime_sec":-3,)"
      R"("route_gen":18446744073709551615,"version":"0.3.1","vadro_config":"/x","tun_err":null}})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->ok);
  EXPECT_EQ(full->msg, "pong");
  ASSERT_TRUE(full->status);
  EXPECT_EQ(full->status->tunIface, "utun4");
  EXPECT_EQ(full->status->excludes, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(full->status->uptimeSec, -3);
  EXPECT_EQ(full->status->routeGen, UINT64_MAX);
  EXPECT_FALSE(full->status->tunErr);
  EXPECT_FALSE(full->status->dnsErr);

  // Only ok is required; msg and status may both be missing.
  auto bare = DaemonClient::decodeReply(R"({"ok":false})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->msg);
  EXPECT_FALSE(bare->status);

  // Each must fail: ok missing or not a boolean, a member of the wrong JSON type, a negative or
  // fractional integer, a null inside excludes, a top-level array, cut-off JSON and the empty
  // string.
  for (const char* bad : {R"({"msg":"no ok"})", R"({"ok":1})", R"({"ok":true,"msg":5})", R"({"ok":true,"status":[]})",
                          R"({"ok":true,"status":{"tun_iface":5}})", R"({"ok":true,"status":{"route_gen":-1}})",
                          R"({"ok":true,"status":{"uptime_sec":1.5}})", R"({"ok":true,"status":{"excludes":[null]}})",
                          R"([true])", R"({"ok":tru)", ""}) {
    auto r = DaemonClient::decodeReply(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // Decoding failures are plain errors, so callers can tell a malformed reply from a
      // DaemonError of any kind.
      EXPECT_FALSE(DaemonError::from(r.error())) << "a decoding failure is no DaemonError";
      EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
    }
  }
}

// The line is 200039 bytes (34 before the exclude, 200000 of it, 5 after), sent as 21 pieces of at
// most 10000 bytes with a 1 ms pause between them, so the client must keep reading until the line
// feed instead of decoding the first read.
TEST_F(Client, LongReplyArrivesInSeveralReads) {
  std::string exclude(200000, 'e');
  ScriptedDaemon d(sock, [&](int fd, const std::string&) {
    std::string line = R"({"ok":true,"status":{"excludes":[")" + exclude + R"("]}})" + "\n";
    for (size_t i = 0; i < line.size(); i += 10000) {
      sendAll(fd, std::string_view(line).substr(i, 10000));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = DaemonClient::call("status", {}, sock);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status && r->status->excludes);
  EXPECT_EQ(r->status->excludes->at(0), exclude);
}

TEST_F(Client, OnlyTheFirstOfTwoLinesCounts) {
  // Both lines go out in one write; the client stops at the first line feed and decodes only that
  // line.
  ScriptedDaemon d(sock, reply("{\"ok\":true,\"msg\":\"first\"}\n{\"ok\":false,\"msg\":\"second\"}\n"));
  auto r = DaemonClient::call("ping", {}, sock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg, "first");
}

TEST_F(Client, ExchangeFailures) {
  {
    // End of stream before any line feed counts as a connect failure with the truncated-reply
    // text.
    ScriptedDaemon d(sock, [](int, const std::string&) {});  // closes without a word
    auto r = DaemonClient::call("ping", {}, sock);
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), DaemonErrorKind::connectFailed);
    EXPECT_EQ(textOf(r.error()), "empty/truncated reply");
  }
  {
    ScriptedDaemon d(sock, reply(R"({"ok":true})"));  // no line feed before the close
    EXPECT_EQ(textOf(DaemonClient::call("ping", {}, sock).error()), "empty/truncated reply");
  }
  {
    // The action holds the connection open without answering; the 150 ms exchange limit must end
    // the call well inside the 2 s bound, and a timeout reports the same text as a cut-off reply.
    std::atomic<bool> release{false};
    ScriptedDaemon d(sock, [&](int, const std::string&) {
      while (!release) std::this_thread::sleep_for(5ms);
    });
    DaemonClient::Limits quick;
    quick.exchange = 150ms;
    auto start = std::chrono::steady_clock::now();
    auto r = DaemonClient::call("status", {}, sock, quick);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Released before the daemon's destructor, which would otherwise wait forever in join.
    release = true;
    EXPECT_EQ(textOf(r.error()), "empty/truncated reply");
  }
  ::unlink(sock.c_str());
  // With the socket file removed, connect fails and the text names the path and the errno value.
  EXPECT_EQ(textOf(DaemonClient::call("ping", {}, sock).error()),
            "connect " + sock + " failed (errno=2) — install ostreld first");
  std::string longPath = "/tmp/" + std::string(99, 'p');  // 104 bytes
  // An over-long path gets its own text rather than the connect-failure text.
  EXPECT_EQ(textOf(DaemonClient::call("ping", {}, longPath).error()), "sock path too long");
  EXPECT_FALSE(DaemonClient::isReachable(sock));
}

// isReachable goes by the presence of a status object in the reply, not by ok: a busy daemon
// answering ok false with a status counts, a pong without status does not.
TEST_F(Client, ReachableNeedsAStatusNotOk) {
  {
    ScriptedDaemon d(sock, reply("{\"ok\":false,\"msg\":\"busy\",\"status\":{\"ok\":false}}\n"));
    EXPECT_TRUE(DaemonClient::isReachable(sock));
    // ok false still decodes to a successful result; only call's exchange and decoding produce
    // errors.
    auto r = DaemonClient::call("ping", {}, sock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
  }
  ScriptedDaemon d(sock, reply("{\"ok\":true,\"msg\":\"pong\"}\n"));
  EXPECT_FALSE(DaemonClient::isReachable(sock));
}

TEST_F(Client, SettingCommandsSendTheirArgumentsAndFailOnOkFalse) {
  // Atomic because the serving thread reads both flags on every connection while the test thread
  // switches them.
  std::atomic<bool> ok{true};
  std::atomic<bool> withMsg{true};
  ScriptedDaemon d(sock, [&](int fd, const std::string&) {
    nlohmann::json j{{"ok", ok.load()}};
    if (withMsg) j["msg"] = ok ? "done" : "bad value";
    sendAll(fd, j.dump() + "\n");
  });
  using J = nlohmann::json;
  // An empty string is left out just like nullopt, so only the mode goes into args.
  ASSERT_TRUE(DaemonClient::setDNS("cloudflare", std::string(), sock));
  EXPECT_EQ(d.lastArgs(), J({"cloudflare"}));
  ASSERT_TRUE(DaemonClient::setDNS("custom", std::string("tls://9.9.9.9"), sock));
  EXPECT_EQ(d.lastArgs(), J({"custom", "tls://9.9.9.9"}));
  ASSERT_TRUE(DaemonClient::setDNS("off", std::nullopt, sock));
  EXPECT_EQ(d.lastArgs(), J({"off"}));
  // false goes over the wire as the word off.
  ASSERT_TRUE(DaemonClient::setChinaDirect(false, sock));
  EXPECT_EQ(d.lastArgs(), J({"off"}));
  ASSERT_TRUE(DaemonClient::exclude("10.0.0.0/8", sock));
  EXPECT_EQ(nlohmann::json::parse(d.requests().back())["cmd"], "exclude");

  // From here the daemon answers ok false, which a setting command turns into a commandFailed
  // error carrying the daemon's msg.
  ok = false;
  auto failed = DaemonClient::setNAT64("64:ff9b::", sock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(kindOf(failed.error()), DaemonErrorKind::commandFailed);
  EXPECT_EQ(textOf(failed.error()), "bad value");
  // Without msg, each command's error text falls back to its wire command name followed by failed,
  // as the table shows for nat64 and chinadirect.
  withMsg = false;
  struct Fallback {
    Result<void> result;
    const char* text;
  };
  // Every call runs while the array is built, in order, before any result is checked.
  const Fallback fallbacks[] = {
      {DaemonClient::setDNS("x", std::nullopt, sock), "dns failed"},
      {DaemonClient::exclude("x", sock), "exclude failed"},
      {DaemonClient::include("x", sock), "include failed"},
      {DaemonClient::setNAT64("x", sock), "nat64 failed"},
      {DaemonClient::setChinaDirect(true, sock), "chinadirect failed"},
  };
  for (const auto& f : fallbacks) EXPECT_EQ(textOf(f.result.error()), f.text);
}

TEST_F(Client, WaitUntilReady) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;  // one per poll; the last repeats
    bool expectReady;
    DaemonErrorKind kind;
    const char* text;
    size_t maxPolls;
  };
  // Ready means tunnel_on, connected and an interface with no tun_err, or status ok true; a
  // stopped tunnel with tun_err fails at the first poll as commandFailed, while other states keep
  // polling to the deadline and then report notReady with the error, the interface or the timeout
  // text.
  const Case table[] = {
      {"ready after two polls",
       {R"({"tunnel_on":true})", R"({"tunnel_on":true,"connected":true,"tun_iface":"utun4"})"},
       true,
       {},
       "",
       2},
      {"status ok is ready", {R"({"ok":true})"}, true, {}, "", 1},
      {"connected with an error is not ready",
       {R"({"tunnel_on":true,"connected":true,"tun_iface":"utun4","tun_err":"dial: refused"})"},
       false,
       DaemonErrorKind::notReady,
       "dial: refused",
       100},
      {"stopped tunnel with an error fails at once",
       {R"({"tunnel_on":false,"tun_err":"load vadro config: open config.json: no such file or directory"})"},
       false,
       DaemonErrorKind::commandFailed,
       "load vadro config: open config.json: no such file or directory",
       1},
      {"connected without error but no ok",
       {R"({"tunnel_on":false,"connected":true,"tun_iface":"utun2"})"},
       false,
       DaemonErrorKind::notReady,
       "utun2",
       100},
      {"never up",
       {R"({"tunnel_on":true})"},
       false,
       DaemonErrorKind::notReady,
       "timeout waiting for MASQUE connect",
       100},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> polls{0};
    ScriptedDaemon d(sock, [&](int fd, const std::string&) {
      // fetch_add returns the earlier count, so poll n gets entry n and every poll past the end
      // reuses the last entry.
      size_t i = std::min(polls.fetch_add(1), c.statuses.size() - 1);
      sendAll(fd, "{\"ok\":true,\"status\":" + c.statuses[i] + "}\n");
    });
    // A 300 ms wait with a 20 ms interval allows roughly 15 polls, far under the 100 the table
    // permits.
    auto r = DaemonClient::waitUntilReady(300ms, sock, 20ms);
    EXPECT_EQ(r.ok(), c.expectReady);
    if (!r.ok()) {
      EXPECT_EQ(kindOf(r.error()), c.kind);
      EXPECT_EQ(textOf(r.error()), c.text);
    }
    EXPECT_LE(polls.load(), c.maxPolls);
    // A notReady failure must come from waiting out the deadline, so at least three polls are
    // required, which tells it apart from a failure at the first answer.
    if (c.kind == DaemonErrorKind::notReady && !c.expectReady) {
      EXPECT_GE(polls.load(), 3u) << "no early failure";
    }
  }
}

// A stop request ends an exchange the daemon holds open and the readiness
// wait between its polls, long before their limits; a request stopped before
// it begins sends nothing.
TEST_F(Client, AStopRequestEndsTheExchangeAndTheWait) {
  std::atomic<bool> release{false};
  ScriptedDaemon d(sock, [&](int, const std::string&) {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  // A 30 s exchange limit, so only the stop can end the call within the 5 s bound.
  DaemonClient::Limits slow;
  slow.exchange = 30s;
  // The helper thread requests a stop after 100 ms; the source is captured by reference, so each
  // block joins the thread before its source is destroyed.
  auto stopSoon = [](std::stop_source& source) {
    return std::thread([&source] {
      std::this_thread::sleep_for(100ms);
      source.request_stop();
    });
  };
  {
    std::stop_source source;
    std::thread stopper = stopSoon(source);
    auto start = std::chrono::steady_clock::now();
    auto r = DaemonClient::call("status", {}, sock, slow, source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), DaemonErrorKind::connectFailed);
    // A stopped exchange reports connectFailed with the text cancelled.
    EXPECT_EQ(textOf(r.error()), "cancelled");
  }
  // Lets d's action return so its serving thread goes back to accept and d's destructor can join;
  // up then unlinks and rebinds the same path, so new connections reach up.
  release = true;
  {
    // The daemon answers "not up" at once; the wait sleeps a long poll.
    ScriptedDaemon up(sock, reply(R"({"ok":true,"status":{"tunnel_on":true}})" "\n"));
    std::stop_source source;
    std::thread stopper = stopSoon(source);
    auto start = std::chrono::steady_clock::now();
    // With a 10 s poll interval, only the stop can end the wait before 5 s; one recorded request
    // shows the wait was cut during its sleep, and the error kind is notReady.
    auto r = DaemonClient::waitUntilReady(30s, sock, 10s, source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), DaemonErrorKind::notReady);
    EXPECT_EQ(textOf(r.error()), "cancelled");
    EXPECT_EQ(up.requests().size(), 1u);

    auto sent = up.requests().size();
    // The source is already stopped, so call returns cancelled without sending, and the daemon's
    // request count stays the same.
    EXPECT_EQ(textOf(DaemonClient::call("stop", {}, sock, {}, source.get_token()).error()), "cancelled");
    EXPECT_EQ(up.requests().size(), sent) << "a stopped request reached the daemon";
  }
}

TEST_F(Client, WaitUntilReadyWithoutDaemon) {
  auto start = std::chrono::steady_clock::now();
  // With no socket, every poll fails to connect; the wait ends at its deadline with the timeout
  // text rather than the connect error, and a zero timeout still gives notReady.
  auto r = DaemonClient::waitUntilReady(200ms, sock, 20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(textOf(r.error()), "timeout waiting for MASQUE connect");
  EXPECT_EQ(kindOf(DaemonClient::waitUntilReady(0ms, sock).error()), DaemonErrorKind::notReady);
}

namespace {

// The real daemon on a socket of its own.
class RealDaemon {
 public:
  // Starts the built ostreld with its output discarded, OSTREL_SIM_DIR pointing into the test
  // folder and all its paths inside that folder, then polls isReachable up to 200 × 10 ms = 2 s;
  // if it never answers, construction still ends and the test's own assertion reports it.
  explicit RealDaemon(const TempDir& dir) : sock(dir.path("ostreld.sock")) {
    Child::Options o;
    o.out = Child::Stream::Null;
    o.err = Child::Stream::Null;
    Environment env = currentEnvironment();
    setEnv(env, "OSTREL_SIM_DIR", dir.path("sim"));
    o.environment = env;
    auto c = Child::spawn(std::string(OSTREL_BIN_DIR) + "/ostreld",
                          {"-sock", sock, "-config", dir.path("d/config.yml"), "-vadro-config", dir.path("config.json"),
                           "-log", dir.path("ostreld.log")},
                          o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) child_.emplace(std::move(*c));
    for (int i = 0; i < 200 && !DaemonClient::isReachable(sock); ++i) std::this_thread::sleep_for(10ms);
  }
  // SIGTERM, then a wait of at most 5 s; nothing to do when the spawn failed.
  ~RealDaemon() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->waitFor(5s);
  }
  std::string sock;

 private:
  std::optional<Child> child_;
};

}  // namespace

// A fresh daemon reports a stopped tunnel and a version, echoes chinadirect off in msg, lists an
// exclude in its status, answers an unknown command with ok false rather than an error, and with
// no tunnel started the readiness wait ends notReady.
TEST_F(Client, AgainstTheRealDaemon) {
  RealDaemon daemon(dir);
  ASSERT_TRUE(DaemonClient::isReachable(daemon.sock));
  auto pong = DaemonClient::call("ping", {}, daemon.sock);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(pong->ok);
  EXPECT_EQ(pong->msg, "pong");
  ASSERT_TRUE(pong->status);
  EXPECT_EQ(pong->status->tunnelOn, false);
  EXPECT_TRUE(pong->status->version);

  auto china = DaemonClient::call("chinadirect", {"off"}, daemon.sock);
  ASSERT_TRUE(china);
  EXPECT_EQ(china->msg, "china_direct off");
  EXPECT_TRUE(DaemonClient::setChinaDirect(true, daemon.sock));
  EXPECT_TRUE(DaemonClient::exclude("example.org", daemon.sock));
  auto status = DaemonClient::call("status", {}, daemon.sock);
  ASSERT_TRUE(status && status->status && status->status->excludes);
  EXPECT_EQ(*status->status->excludes, std::vector<std::string>{"example.org"});
  EXPECT_TRUE(DaemonClient::include("example.org", daemon.sock));
  auto unknown = DaemonClient::call("frobnicate", {}, daemon.sock);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);

  auto wait = DaemonClient::waitUntilReady(300ms, daemon.sock, 50ms);
  ASSERT_FALSE(wait);
  EXPECT_EQ(kindOf(wait.error()), DaemonErrorKind::notReady);
}
