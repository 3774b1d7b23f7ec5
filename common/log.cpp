/*
 * Formats log records as key=value lines and writes each one under a mutex, either to a test sink
 * or, with its line feed, to a file descriptor. format builds the line from a local RFC 3339
 * timestamp, the level name, and the logQuote'd message and attribute values. The clock is read
 * before the lock is taken, so concurrent lines may land slightly out of time order.
 */
#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "common/text.h"

namespace ostrel {

Logger::Logger(int fd) : fd_(fd) {}
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

std::string rfc3339Millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, which leaves a negative remainder before the epoch. For
  // example, -1 ms gives secs 0 and millis -1, corrected here to secs -1 and millis 999.
  if (millis < 0) { millis += 1000; --secs; }
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", millis);
  out += buf;
  // tm_gmtoff is the local offset east of UTC in seconds, so -19800 prints as -05:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string logQuote(std::string_view v) {
  bool quote = v.empty();
  for (unsigned char c : v) {
    // Quotes are forced by any byte at or below a blank (control characters and the blank itself),
    // by '=', by '"', and by DEL.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) { quote = true; break; }
  }
  // goQuote serves as a probe here. If quoting only adds the two quote marks, the value prints
  // bare; any escape it inserts means quotes are needed.
  if (!quote && goQuote(v) != "\"" + std::string(v) + "\"") quote = true;  // non-printable runes
  return quote ? goQuote(v) : std::string(v);
}

namespace {
const char* levelName(Logger::Level level) {
  switch (level) {
    case Logger::Level::Info: return "INFO";
    case Logger::Level::Warn: return "WARN";
    case Logger::Level::Error: return "ERROR";
  }
  // This is reached only for a Level value outside the three enumerators.
  return "INFO";
}
}  // namespace

std::string Logger::format(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                           std::initializer_list<LogAttr> attrs) {
  std::string line = "time=" + rfc3339Millis(when) + " level=" + levelName(level) + " msg=" + logQuote(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += logQuote(a.value.text());
  }
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  std::string line = format(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  line += '\n';
  std::string_view rest = line;
  // Loops over short writes. An error or a zero-byte write drops the rest of the line without any
  // report.
  while (!rest.empty()) {
    ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w <= 0) return;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

void writeStderrLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace ostrel
