// The routes this daemon has put in place and not taken away, kept in memory
// and in "routes-added" beside config.yml, so that the daemon that follows a
// crash finds and removes them.
//
// The file is a journal, one line each: "add DST" before route(8) may put DST
// in place, "delete DST" once it is gone again or was never put there. DST is
// an address or address/bits as route(8) takes it. Replayed in order, the
// destinations whose last line is "add" may be this daemon's; none is missed
// at any moment a crash can come. Each line is one append, never synced:
// routes do not outlive the machine, and a write that returned outlives the
// process. A route already recorded costs no write, so batches that repeat
// the same routes leave the file as it is. It is rewritten with what is left
// once it has grown past twice that, and removed when nothing is left.
//
// Not thread-safe: the caller holds rmu.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/result.h"
#include "daemon/route_spec.h"

namespace ostrel::daemon {

inline constexpr const char* kRouteRecord = "routes-added";

class RouteRecord {
 public:
  using Routes = std::map<std::string, routeSpec>;  // by destination, as route(8) takes it

  // folder opens the daemon's folder (none when it is missing or refused).
  void attach(std::function<std::optional<Folder>()> folder) { folder_ = std::move(folder); }

  const Routes& routes() const { return routes_; }

  // Runs edit, which puts spec in place and says whether it did. spec is
  // recorded before edit runs; it stays recorded when edit succeeds or when it
  // was recorded before.
  bool put(const routeSpec& spec, const std::function<bool()>& edit);
  // spec is gone from the table.
  void gone(const routeSpec& spec);

  // At boot: takes over what a record of an earlier run lists. A record that
  // cannot be read is removed; its error is returned.
  Result<size_t> adopt();

  // The destinations a record's text leaves as possibly added: complete lines
  // only, a default route never.
  static Routes replay(std::string_view text);

 private:
  void append(std::string_view verb, const std::string& key);
  void close();
  void rewrite();

  std::function<std::optional<Folder>()> folder_;
  Routes routes_;
  std::optional<Folder> dir_;
  UniqueFd file_;
  bool unavailable_ = false;  // writing failed: tried again once nothing is recorded
  size_t lines_ = 0;          // in the file
};

// The key of a destination in a record: "-net 10.0.0.0/8", "-inet6 -host ::1".
std::string routeKey(const routeSpec& spec);

}  // namespace ostrel::daemon
