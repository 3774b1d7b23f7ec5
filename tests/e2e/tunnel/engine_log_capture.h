// The engine's log lines caught for the length of a test, with waits on them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/engine_log.h"

namespace ostrel::testing {

// Collects engine log lines for as long as it lives. The sink lambda captures this, so copying is
// deleted, which keeps that pointer tied to one object.
class EngineLogCapture {
 public:
  EngineLogCapture() {
    engine::setEngineLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // Installs an empty sink so that later engine lines no longer reach the captured this.
  ~EngineLogCapture() { engine::setEngineLogSink({}); }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  // Lines holding text.
  size_t count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  bool has(std::string_view text) const { return count(text) > 0; }
  // Blocks until at least times lines contain text, rechecking on each new line, and returns false
  // if timeout passes first. For example, waitFor("up", 2) returns true when the second matching
  // line arrives.
  bool waitFor(std::string_view text, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(text) >= times; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  // The caller must hold mu_. Matching is by substring, so a line holding text twice still counts
  // once.
  size_t countLocked(std::string_view text) const {
    return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  // These are mutable so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::testing
