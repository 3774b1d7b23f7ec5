#include "daemon/route_record.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/text.h"

namespace ostrel::daemon {

namespace {

// Far above a journal of every route a daemon could hold.
constexpr size_t kRecordMax = 16u << 20;
// Lines beyond twice what is recorded before the file is rewritten.
constexpr size_t kSlack = 1024;

// The destination as route(8) takes it, and as parseRouteSpec reads it back.
std::string destination(const routeSpec& spec) { return spec.dstArgs().back(); }

}  // namespace

std::string routeKey(const routeSpec& spec) { return join(spec.dstArgs(), " "); }

bool RouteRecord::put(const routeSpec& spec, const std::function<bool()>& edit) {
  std::string key = routeKey(spec);
  bool held = routes_.contains(key);
  if (!held) {
    routes_.insert_or_assign(key, spec);
    append("add", destination(spec));
  }
  bool done = edit();
  if (!done && !held) gone(spec);
  return done;
}

void RouteRecord::gone(const routeSpec& spec) {
  if (routes_.erase(routeKey(spec)) == 0) return;
  if (routes_.empty()) {
    // Nothing left to find: no file, and the next route starts a new one.
    if (dir_) (void)::unlinkat(dir_->fd.get(), kRouteRecord, 0);
    close();
    return;
  }
  append("delete", destination(spec));
}

void RouteRecord::append(std::string_view verb, const std::string& dst) {
  if (!file_) return rewrite();  // a record of its own holds this change already
  if (!writeAll(file_.get(), std::string(verb) + " " + dst + "\n")) {
    file_.reset();
    return rewrite();  // whole again, or known to be missing
  }
  if (++lines_ > 2 * routes_.size() + kSlack) rewrite();
}

void RouteRecord::close() {
  file_.reset();
  dir_.reset();
  unavailable_ = false;
  lines_ = 0;
}

// Every line is appended to a file this daemon made by rename, never to one
// found in the folder, which its user may have planted.
void RouteRecord::rewrite() {
  if (unavailable_ || !folder_) return;
  if (!dir_) dir_ = folder_();
  std::string text;
  for (const auto& [key, spec] : routes_) text += "add " + destination(spec) + "\n";
  std::optional<UniqueFd> fd;
  if (dir_ && writeFileAtomic(*dir_, kRouteRecord, text, 0644))
    if (auto opened = openAppendNoFollow(*dir_, kRouteRecord, 0644)) fd = std::move(*opened);
  if (!fd) {
    // A folder refused or full: kept in memory only, until nothing is left.
    file_.reset();
    unavailable_ = true;
    return;
  }
  file_ = std::move(*fd);
  lines_ = routes_.size();
}

Result<size_t> RouteRecord::adopt() {
  if (!folder_) return size_t{0};
  dir_ = folder_();
  if (!dir_) return size_t{0};
  auto text = readRegularFile(*dir_, kRouteRecord, kRecordMax);
  if (!text && text.error().code() == kFileNotFound) return size_t{0};
  if (text) routes_ = replay(*text);
  if (routes_.empty()) {
    // Nothing could ever read it, or nothing is left in it.
    (void)::unlinkat(dir_->fd.get(), kRouteRecord, 0);
    close();
    return text ? Result<size_t>(size_t{0}) : Result<size_t>(text.error());
  }
  rewrite();  // without a line a crash cut short, which a later line would join
  return routes_.size();
}

RouteRecord::Routes RouteRecord::replay(std::string_view text) {
  Routes routes;
  // A line cut short by the crash is no destination: it may read as another.
  size_t end = text.rfind('\n');
  if (end == std::string_view::npos) return routes;
  for (const auto& line : splitLines(text.substr(0, end))) {
    std::string_view rest = line;
    bool add = rest.starts_with("add ");
    if (!add && !rest.starts_with("delete ")) continue;
    rest.remove_prefix(add ? 4 : 7);
    auto spec = parseRouteSpec(rest);
    if (!spec || isDefaultRoute(*spec)) continue;
    if (add) routes.insert_or_assign(routeKey(*spec), *spec);
    else routes.erase(routeKey(*spec));
  }
  return routes;
}

}  // namespace ostrel::daemon
