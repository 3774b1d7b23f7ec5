// The engine's log: plain lines on standard error with a local time stamp,
//   2026/12/15 12:50:04 Connected to MASQUE server
// (the daemon's own log is the key=value Logger). Tests catch the lines with a
// sink. One write per line.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace ostrel::engine {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Receives each line without time stamp and line feed instead of standard
// error; an empty sink restores standard error.
using EngineLogSink = std::function<void(std::string_view)>;
void setEngineLogSink(EngineLogSink sink);

}  // namespace ostrel::engine
