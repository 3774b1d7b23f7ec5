// The control protocol's records: one JSON object per line each way.
// Keys are written in the records' order; the optional ones are left out when
// empty (strings, lists) or absent (references).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ostrel::daemon {

struct Request {
  std::string cmd;
  std::vector<std::string> args;
};

struct Status {
  bool ok = false;
  bool tunnelOn = false;
  bool connected = false;
  std::string tunIface;
  std::string tunErr;
  std::string dnsMode;
  std::string dnsUpstream;
  bool dnsRunning = false;
  std::string dnsErr;
  std::string listen;
  std::vector<std::string> excludes;
  std::string vadroConfig;
  int64_t uptimeSec = 0;
  uint64_t routeGen = 0;
  std::string version;
};

struct Stats {
  int64_t uptimeSec = 0;
  int64_t reconnects = 0;
  int64_t asserts = 0;
  int64_t heals = 0;
  int64_t dnsQueries = 0;
  int64_t dnsPins = 0;
  int64_t directRoutes = 0;
};

struct ExitProbe {
  std::string id;
  std::string label;
  int64_t rttMs = -1;
};

struct Reply {
  bool ok = false;
  std::string msg;
  std::optional<Status> status;
  std::optional<Stats> stats;
  std::vector<ExitProbe> exitProbes;
};

nlohmann::ordered_json toJson(const Status& s);
nlohmann::ordered_json toJson(const Stats& s);
nlohmann::ordered_json toJson(const Reply& r);
nlohmann::ordered_json toJson(const Request& r);

// Compact JSON on one line, without the final line feed. Invalid UTF-8 in a
// text is replaced, never thrown on.
std::string encodeLine(const nlohmann::ordered_json& j);
// Indented by two spaces per level, ending with a line feed.
std::string encodeIndented(const nlohmann::ordered_json& j);

// Decoders: the error text is the decoder's description of what is wrong.
// A NUL byte anywhere makes a line no JSON value.
Result<Request> decodeRequest(std::string_view line);
Result<Reply> decodeReply(std::string_view line);

}  // namespace ostrel::daemon
