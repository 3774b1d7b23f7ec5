/*
 * Writes engine log lines either to a sink installed with setEngineLogSink, or to standard error
 * (fd 2) with a local time stamp and a line feed. One mutex guards the sink and covers each whole
 * write, so lines from concurrent callers do not interleave.
 */
#include "engine/config/engine_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace ostrel::engine {

namespace {

struct LogState {
  std::mutex mu;
  EngineLogSink sink;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe.
LogState& state() {
  static LogState s;
  return s;
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // The sink runs with the lock held, so a sink that logs again would block on the same mutex.
    s.sink(text);
    return;
  }
  std::string line = timeStamp();
  line.append(text);
  line.push_back('\n');
  for (size_t off = 0; off < line.size();) {
    // write() may accept only part of the line, so the loop resumes from off. It stops on an error
    // or a zero return, so it cannot spin.
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}

void setEngineLogSink(EngineLogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace ostrel::engine
