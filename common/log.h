// The daemon's structured log: one key=value line per record,
//   time=2026-12-15T12:50:04.123+01:00 level=INFO msg="ostreld boot" version=0.3.1
// Values holding blanks, '=', quotes or control characters, and empty values,
// are written in double quotes with escapes. One write(2) per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace ostrel {

// A log attribute's value, already in its text form.
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const char* s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  LogValue(int v) : text_(std::to_string(v)) {}
  LogValue(long v) : text_(std::to_string(v)) {}
  LogValue(long long v) : text_(std::to_string(v)) {}
  LogValue(unsigned v) : text_(std::to_string(v)) {}
  LogValue(unsigned long v) : text_(std::to_string(v)) {}
  LogValue(unsigned long long v) : text_(std::to_string(v)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d);
  LogValue(const Error& e) : text_(e.message()) {}
  // An absent error prints as <nil>.
  LogValue(const std::optional<Error>& e) : text_(e ? e->message() : "<nil>") {}
  LogValue(const Result<void>& s) : text_(s.ok() ? "<nil>" : s.error().message()) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

class Logger {
 public:
  enum class Level { Info, Warn, Error };
  using Sink = std::function<void(std::string_view line)>;

  // Writes to the file descriptor (not owned).
  explicit Logger(int fd = 2);
  // Writes every line to sink (tests).
  explicit Logger(Sink sink);

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(Level::Error, msg, attrs); }
  void log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

  // The line log() would write, without the final line feed.
  static std::string format(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);

 private:
  int fd_ = 2;
  Sink sink_;
  mutable std::mutex mu_;
};

// RFC 3339 with milliseconds and the local zone offset ("Z" for UTC).
std::string rfc3339Millis(std::chrono::system_clock::time_point when);
// A log value as written: quoted when needed.
std::string logQuote(std::string_view value);

template <class Rep, class Period>
LogValue::LogValue(std::chrono::duration<Rep, Period> d)
    : text_(goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}

// A line (and its line feed) on stderr in one write, so that the lines of
// several threads never interleave.
void writeStderrLine(std::string_view line);

}  // namespace ostrel
