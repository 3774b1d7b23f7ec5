// Hook programs: run after each connect and disconnect with the tunnel's
// facts in their environment ("VADRO_EVENT", "VADRO_IFACE", ...), their
// output logged line by line under a label, never waited for by the tunnel.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "common/process.h"

namespace ostrel::engine {

using HookEnvMap = std::map<std::string, std::string>;

// base followed by one "NAME=value" entry per map entry, in name order. An
// inherited entry of a name the map sets is dropped: glibc's getenv reads the
// first of duplicate entries, so appending alone would not make ours count.
Environment mergeEnv(const Environment& base, const HookEnvMap& env);

// "hook[connect]": the label of a hook's log lines, from "VADRO_EVENT" or
// "hook" when that is absent or empty.
std::string hookLabel(const HookEnvMap& env);

// Starts the program at path (no arguments) on a thread of its own and
// returns at once; an empty path does nothing. Failures are only logged.
void RunHook(const std::string& path, const HookEnvMap& env);

// Logs a stream fed in pieces as "label: line". A line (its bytes before the
// newline) longer than 1 MiB ends the logging; what follows is still taken
// and dropped, so the program never blocks on a full pipe.
class HookOutputRelay {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  explicit HookOutputRelay(std::string label) : label_(std::move(label)) { pending_.reserve(64 * 1024); }
  void feed(std::span<const char> data);
  // The end of the stream: a last line without line end is logged too.
  void finish();

 private:
  void emit(std::string_view line) const;
  std::string label_;
  std::string pending_;
  bool overflowed_ = false;
};

}  // namespace ostrel::engine
