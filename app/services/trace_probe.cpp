#include "app/services/trace_probe.h"

#include <map>

#include "app/services/unicode_text.h"
#include "common/text.h"

namespace ostrel::app {

bool TraceProbe::ok() const { return fetched && !ip.empty() && (warp.empty() || toLower(warp) == "on"); }

TraceProbe TraceProbe::failure(std::string error) {
  TraceProbe p;
  p.error = std::move(error);
  return p;
}

namespace {

// Key and value of a line split at its first "=" that leaves a non-empty key
// in front (leading "=" are skipped); nullopt unless both pieces are non-empty.
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line) {
  size_t keyStart = line.find_first_not_of('=');
  if (keyStart == std::string_view::npos) return std::nullopt;
  size_t eq = line.find('=', keyStart);
  if (eq == std::string_view::npos || eq + 1 == line.size()) return std::nullopt;
  return std::pair{line.substr(keyStart, eq - keyStart), line.substr(eq + 1)};
}

}  // namespace

TraceProbe parseTrace(std::string_view text) {
  std::map<std::string_view, std::string_view> values;
  for (std::string_view line : nonEmptyLines(text))
    if (auto kv = keyValue(line)) values[kv->first] = kv->second;
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : std::string(it->second);
  };
  TraceProbe p;
  p.ip = value("ip");
  if (p.ip.empty()) return TraceProbe::failure(kEmptyTraceIPError);
  p.fetched = true;
  p.loc = value("loc");
  p.colo = value("colo");
  p.warp = value("warp");
  return p;
}

}  // namespace ostrel::app
