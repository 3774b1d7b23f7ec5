// A daemon control socket for the shell's tests: it answers one request
// with success and keeps the line it read; an answer may be held a while.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "vadro_fixtures.h"

namespace ostrel::ui::test {

using namespace std::chrono_literals;

class RecordingDaemon {
 public:
  explicit RecordingDaemon(std::string path) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  // Every request line so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Every answer from now on comes this much later.
  void holdAnswers(std::chrono::milliseconds d) { hold_ = d; }
  // Waits at most limit for the request.
  bool received(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return app::testing::eventually(
        [&] {
          auto all = requests();
          return std::find(all.begin(), all.end(), line) != all.end();
        },
        limit);
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request = app::testing::readLine(conn.get(), 5s);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::this_thread::sleep_for(hold_.load());
      std::string reply = "{\"ok\":true,\"msg\":\"ok\"}\n";
      (void)!::write(conn.get(), reply.data(), reply.size());
    }
  }

  std::string path_;
  UniqueFd listener_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<std::chrono::milliseconds> hold_{std::chrono::milliseconds(0)};
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace ostrel::ui::test
