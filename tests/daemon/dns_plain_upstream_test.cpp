// The plain UDP upstream against a scripted server on loopback that answers
// out of order and twice, while every query first asks for the same ID: each
// answer must reach the query it belongs to, and none may be lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/dns_message.h"
#include "daemon/dns/plain_upstream.h"

namespace ostrel::daemon::dns {
namespace {

// Answers each query with its own bytes, QR set; collects a few and answers
// them last first, the first of each batch twice.
class ScriptedServer {
 public:
  ScriptedServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  struct Pending {
    std::string wire;
    sockaddr_in from;
  };
  void run() {
    std::vector<Pending> batch;
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      bool ready = ::poll(&p, 1, 1) > 0;
      if (ready) {
        Pending q{std::string(512, '\0'), {}};
        socklen_t len = sizeof q.from;
        ssize_t n = ::recvfrom(fd_.get(), q.wire.data(), q.wire.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
        if (n < static_cast<ssize_t>(kHeaderSize)) continue;
        q.wire.resize(static_cast<size_t>(n));
        q.wire[2] = static_cast<char>(q.wire[2] | 0x80);
        batch.push_back(std::move(q));
      }
      if (batch.empty() || (ready && batch.size() < 6)) continue;
      send(batch.front());
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) send(*it);
      batch.clear();
    }
  }
  void send(const Pending& a) {
    ::sendto(fd_.get(), a.wire.data(), a.wire.size(), 0, reinterpret_cast<const sockaddr*>(&a.from), sizeof a.from);
  }

  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PlainUdpUpstream, EveryAnswerReachesItsOwnQueryUnderIdReuse) {
  ScriptedServer server;
  asio::io_context io(1);
  BootstrapResolver bootstrap({asio::ip::make_address("127.0.0.1"), 9}, Duration(100));
  PlainUpstream up("127.0.0.1", server.port(), false, Duration(1000), bootstrap);
  // Every query asks for ID 7 first; only a taken 7 sends it on to fresh ones.
  uint16_t spare = 1000;
  bool again = false;
  up.setIdSource([&] {
    again = !again;
    return again ? uint16_t{7} : spare++;
  });

  constexpr int kQueries = 3000, kInFlight = 24;
  int inFlight = 0, done = 0;
  std::vector<std::string> failures;
  auto one = [&](int i) -> asio::awaitable<void> {
    std::string name = "q" + std::to_string(i) + ".test.";
    auto query = buildQuery(name, kTypeA);
    auto answer = co_await up.exchange(*query);
    --inFlight;
    ++done;
    if (!answer) {
      failures.push_back(name + ": " + answer.error().message());
      co_return;
    }
    auto m = Message::parse(*answer);
    if (!m || m->questionName() != name) failures.push_back(name + ": another query's answer");
  };
  // New queries keep coming between the answers, as from many clients.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kQueries; ++i) {
      while (inFlight >= kInFlight) co_await asio::post(io, asio::use_awaitable);
      ++inFlight;
      asio::co_spawn(io, one(i), asio::detached);
      co_await asio::post(io, asio::use_awaitable);
    }
  }, asio::detached);
  io.run();
  up.close();

  EXPECT_EQ(done, kQueries);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

}  // namespace
}  // namespace ostrel::daemon::dns
