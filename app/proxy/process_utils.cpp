/*
 * Runs lsof, ps and which through runProcess under a ten-second limit and parses what they print.
 * ProcessHandle holds a pid together with a pidfd, or uses plain kill(2) when pidfd_open fails
 * with anything other than ESRCH. terminatePid() opens the handle first. terminateProcess() then
 * reads the command line and the owner through it and sends SIGTERM, and then SIGKILL, each
 * followed by a wait of up to one second. clearEnginePort() chains listenerPids(), terminatePid()
 * on each pid and waitUntilPortFree(), which runs lsof repeatedly until nothing listens.
 */
#include "app/proxy/process_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#endif

#include <cerrno>
#include <charconv>
#include <thread>

#include "app/services/unicode_text.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// lsof, ps and which answer in well under a second; this only ends a hung one.
constexpr auto kToolLimit = 10s;
// terminatePid: 20 checks 50 ms apart after each signal.
constexpr auto kCheckInterval = 50ms;
// 20 checks 50 ms apart make a one-second wait after each signal, so terminateProcess() takes
// about two seconds at most.
constexpr int kChecks = 20;
constexpr auto kPortPollInterval = 50ms;

// The tool's standard output as UTF-8 text, or none when it did not start,
// did not end in time, or ended with a non-zero status.
std::optional<std::string> runTool(const platform::ToolTable& tools, std::string_view tool,
                                   const std::vector<std::string>& args, bool requireSuccess = true) {
  RunOptions options;
  options.output = OutputMode::StdoutOnly;
  options.timeout = kToolLimit;
  RunResult r = runProcess(tools.path(tool), args, options);
  // A tool that timed out gives none, even when it printed part of its output.
  if (!r.started() || r.timedOut) return std::nullopt;
  if (requireSuccess && !r.success()) return std::nullopt;
  return utf8OrEmpty(std::move(r.out));
}

// An optional "+" or "-", then decimal digits only, within 32 bits.
std::optional<int32_t> parsePid(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // std::from_chars accepts a leading '-' but not '+'. Rejecting a second sign here keeps "--5"
  // and "+-5" out. "-5" gives -5, "+5" gives 5, and "5x" or "4294967296" give none.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

#ifndef __APPLE__
// The real and effective ids of the "Uid:" line of /proc/<pid>/status, which
// comes within its first lines. The only text the process chooses there, its
// name, comes first with its line breaks escaped: it cannot make a line.
std::optional<ProcessHandle::Owner> statusOwner(int32_t pid) {
  // At most 4096 bytes are read. The loop ends at end of file or when the buffer is full, and
  // EINTR retries the read.
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  size_t got = 0;
  for (ssize_t n; got < sizeof buf && (n = ::read(fd.get(), buf + got, sizeof buf - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  for (const std::string& line : splitLines(std::string_view(buf, got))) {
    if (!line.starts_with("Uid:")) continue;
    // substr(4) skips "Uid:"; fields() then splits the tab-separated ids.
    auto ids = fields(std::string_view(line).substr(4));  // real, effective, saved, file system
    if (ids.size() < 2) return std::nullopt;
    auto real = parseUint(ids[0]), effective = parseUint(ids[1]);
    // The largest uid_t. A larger value would be cut short by the cast below, so it is refused.
    constexpr uint64_t kMaxUid = static_cast<uid_t>(-1);
    if (!real || !effective || *real > kMaxUid || *effective > kMaxUid) return std::nullopt;
    return ProcessHandle::Owner{static_cast<uid_t>(*real), static_cast<uid_t>(*effective)};
  }
  return std::nullopt;
}
#endif

// Raw system calls: each returns -1 and sets errno on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

std::vector<int32_t> listenerPids(int port, const platform::ToolTable& tools) {
  if (port < 0 || port > 65535) return {};
  // -nP turns off name and port lookups, -sTCP:LISTEN keeps listeners only, and -t prints bare
  // pids one per line.
  auto out = runTool(tools, "lsof", {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  std::vector<int32_t> pids;
  if (!out) return pids;
  for (std::string_view piece : nonEmptyLines(*out))
    if (auto pid = parsePid(trimView(piece))) pids.push_back(*pid);
  return pids;
}

std::string processArgs(int32_t pid, const platform::ToolTable& tools) {
  return runTool(tools, "ps", {"-p", std::to_string(pid), "-o", "args="}).value_or("");
}

bool isEngineCommandLine(std::string_view args) { return containsFold(args, "vadro"); }

std::optional<std::string> which(std::string_view program, const platform::ToolTable& tools) {
  auto out = runTool(tools, "which", {std::string(program)});
  if (!out) return std::nullopt;
  std::string path = trim(*out);
  if (path.empty()) return std::nullopt;
  return path;
}

void waitUntilPortFree(int port, std::chrono::milliseconds timeout, const platform::ToolTable& tools) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The port is checked before the first sleep, so a port that is already free returns at once.
    // Each pass costs an lsof run plus 50 ms, and the deadline is checked only between passes.
    if (listenerPids(port, tools).empty()) return;
    std::this_thread::sleep_for(kPortPollInterval);
  }
}

void clearEnginePort(int port, std::chrono::milliseconds wait, const platform::ToolTable& tools) {
  // Every listener is passed in, whatever its program; terminatePid() keeps only engine processes.
  for (int32_t pid : listenerPids(port, tools)) terminatePid(pid, tools);
  waitUntilPortFree(port, wait, tools);
}

// ---------------------------------------------------------------- ending a process

std::optional<ProcessHandle> ProcessHandle::open(int32_t pid) {
  if (pid <= 0) return std::nullopt;  // 0 and negative ids name process groups
  UniqueFd fd(pidfdOpen(pid));
  // pidfd_open failed for a reason other than a missing process, for instance a kernel without it.
  // kill(pid, 0) then probes for the process, and EPERM still means it exists under another
  // account.
  if (fd) return ProcessHandle(pid, std::move(fd));
  if (errno == ESRCH) return std::nullopt;
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return ProcessHandle(pid, UniqueFd());
}

bool ProcessHandle::alive() const {
  if (!pidfd_) return ::kill(pid_, 0) == 0;
  pollfd p{pidfd_.get(), POLLIN, 0};
  // A pidfd becomes readable once the process has exited, so a zero-timeout poll that returns 0
  // means it is still running.
  return ::poll(&p, 1, 0) == 0;
}

std::optional<ProcessHandle::Owner> ProcessHandle::owner() const {
#ifdef __APPLE__
  proc_bsdinfo info{};
  // proc_pidinfo returns the number of bytes it filled; anything short of the whole struct counts
  // as failure.
  if (::proc_pidinfo(pid_, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  std::optional<Owner> read = Owner{info.pbi_ruid, info.pbi_uid};
#else
  std::optional<Owner> read = statusOwner(pid_);
#endif
  // Still alive after the read: the ids were read of this process.
  if (!read || !alive()) return std::nullopt;
  return read;
}

std::optional<std::string> notOurAccount(const ProcessHandle& process) {
  const uid_t ours = ::getuid();
  auto owner = process.owner();
  if (!owner) return "owner unknown";
  // Both ids must equal our real id. For example, real 501 with effective 0 gives "owner mismatch
  // (want=501 have=501 euid=0)".
  if (owner->real == ours && owner->effective == ours) return std::nullopt;
  std::string have = std::to_string(owner->real);
  if (owner->effective != owner->real) have += " euid=" + std::to_string(owner->effective);
  return "owner mismatch (want=" + std::to_string(ours) + " have=" + have + ")";
}

bool ProcessHandle::signal(int sig) const {
  if (!pidfd_) return ::kill(pid_, sig) == 0;
  // pidfd_send_signal reaches the process the handle was opened on, even if its pid has since been
  // reused.
  return pidfdSendSignal(pidfd_.get(), sig) == 0;
}

bool ProcessHandle::waitExit(std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (!alive()) return true;
    // Rounding up keeps a fraction of a millisecond from ending the wait early: 0.4 ms left
    // becomes 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd, kill-probes are spaced at most 50 ms apart.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kCheckInterval));
    }
  }
}

void terminateProcess(const ProcessHandle& process, const platform::ToolTable& tools) {
  // ps failing gives empty text, which is not an engine command line, so a process that has
  // vanished is left alone quietly.
  if (process.pid() == ::getpid() || !isEngineCommandLine(processArgs(process.pid(), tools))) return;
  if (auto why = notOurAccount(process)) {
    // A process that exited during the owner check gets no line.
    if (process.alive()) writeStderrLine("[vadro] skip terminate pid=" + std::to_string(process.pid()) + ": " + *why);
    return;
  }
  process.signal(SIGTERM);
  // An engine that exits within one second of SIGTERM never receives SIGKILL.
  if (process.waitExit(kCheckInterval * kChecks)) return;
  process.signal(SIGKILL);
  process.waitExit(kCheckInterval * kChecks);
}

void terminatePid(int32_t pid, const platform::ToolTable& tools) {
  // Checked before opening the handle; terminateProcess() checks it again.
  if (pid == ::getpid()) return;
  if (auto process = ProcessHandle::open(pid)) terminateProcess(*process, tools);
}

}  // namespace ostrel::app
