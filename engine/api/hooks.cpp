/*
 * Runs hook programs on detached threads, with the process environment merged with the hook's
 * variables, and copies their stdout and stderr into the log line by line. runHookProgram spawns
 * the child, relayOutput polls both pipes and feeds each one to its own HookOutputRelay until both
 * have ended, and only then is the child waited for and a nonzero status logged.
 */
#include "engine/api/hooks.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/text.h"
#include "engine/config/engine_log.h"

namespace ostrel::engine {

Environment mergeEnv(const Environment& base, const HookEnvMap& env) {
  Environment merged = base;
  for (const auto& [name, value] : env) setEnv(merged, name, value);
  return merged;
}

std::string hookLabel(const HookEnvMap& env) {
  auto it = env.find("VADRO_EVENT");
  return "hook[" + (it == env.end() || it->second.empty() ? std::string("hook") : it->second) + "]";
}

void HookOutputRelay::emit(std::string_view line) const {
  // A CRLF line end loses its carriage return too, so a program writing \r\n logs the same lines
  // as one writing \n.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  logf("{}: {}", label_, line);
}

void HookOutputRelay::feed(std::span<const char> data) {
  // After an overflow every later piece is dropped, while the reader keeps draining the pipe.
  if (overflowed_) return;
  std::string_view in(data.data(), data.size());
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view part = in.substr(0, nl);
    // The limit holds for the whole line, however its pieces arrived.
    if (pending_.size() + part.size() > kMaxLine) {
      overflowed_ = true;
      pending_ = std::string();
      return;
    }
    // No newline is left, so this piece waits in pending_ for the rest of its line.
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return;
    }
    // A line that lies wholly inside one piece is logged straight from the input, with no copy.
    if (pending_.empty()) {
      emit(part);
    } else {
      pending_.append(part);
      emit(pending_);
      pending_.clear();
    }
    in.remove_prefix(nl + 1);
  }
}

void HookOutputRelay::finish() {
  // After an overflow the partial line is dropped, not logged.
  if (!overflowed_ && !pending_.empty()) emit(pending_);
  pending_.clear();
}

namespace {

// Relays both output streams until each has ended.
void relayOutput(Child& child, const std::string& label) {
  // Index 0 is stdout and 1 is stderr; which[] maps a poll slot back to that index, because an
  // ended stream leaves the poll array shorter.
  UniqueFd fds[2] = {child.takeStdout(), child.takeStderr()};
  HookOutputRelay relays[2] = {HookOutputRelay(label + " stdout"), HookOutputRelay(label + " stderr")};
  char buf[64 * 1024];
  while (fds[0] || fds[1]) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i]) {
        which[n] = i;
        p[n++] = {fds[i].get(), POLLIN, 0};
      }
    // The poll has no time-out; on EINTR the loop goes on, and any other poll failure stops
    // relaying.
    if (::poll(p, nfds_t(n), -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i].get(), buf, sizeof buf);
      if (got > 0) {
        relays[i].feed({buf, size_t(got)});
      } else if (got == 0 || errno != EINTR) {
        relays[i].finish();
        fds[i].reset();
      }
    }
  }
}

void runHookProgram(const std::string& path, const HookEnvMap& env) {
  const std::string label = hookLabel(env);
  Child::Options options;
  options.environment = mergeEnv(currentEnvironment(), env);
  options.in = Child::Stream::Null;
  options.out = Child::Stream::Pipe;
  options.err = Child::Stream::Pipe;
  auto started = Child::spawn(path, {}, options);
  if (!started) {
    const Error& why = started.error();
    if (why.code() == kStdoutPipeFailed)
      logf("{}: failed to create stdout pipe: {}", label, why.message());
    else if (why.code() == kStderrPipeFailed)
      logf("{}: failed to create stderr pipe: {}", label, why.message());
    else
      logf("{}: failed to start {}: {}", label, goQuote(path), why.message());
    return;
  }
  // Output is drained before wait(), so a child blocked on a full pipe cannot stall the wait.
  relayOutput(*started, label);
  int status = started->wait();
  if (status != 0) logf("{}: {} exited with error: {}", label, goQuote(path), describeWaitStatus(status));
}

}  // namespace

void RunHook(const std::string& path, const HookEnvMap& env) {
  if (path.empty()) return;
  // Not joined: the tunnel never waits for a hook; the thread reaps its child.
  std::thread([path, env] { runHookProgram(path, env); }).detach();
}

}  // namespace ostrel::engine
