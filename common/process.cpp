/*
 * Starts outside programs with posix_spawn and supervises them. Child::spawn makes the pipes, file
 * actions and signal attributes, spawns the program and opens a pidfd for it; signal, tryWait and
 * waitFor share the pid, pidfd and cached wait status under one mutex, and once a status is cached
 * no further waitpid or signal is made for that child. runProcess builds on Child: one poll loop
 * feeds stdin and reads stdout and stderr until both close, bounded by the time limit, a stop
 * request and the output limit, any of which kills the process group; the child is then reaped.
 * The environment helpers edit lists of KEY=VALUE entries.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/text.h"

// The process's own environment, read by currentEnvironment and passed to the child when Options
// gives none.
extern char** environ;

namespace ostrel {

namespace {
// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C++ linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With a null info pointer and flags 0 this sends sig to the process the pidfd names, as kill
// would.
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }
}  // namespace

Environment currentEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {
// The key must be followed by '=': "PATH" matches "PATH=/bin" but neither "PATHX=1" nor a bare
// "PATH".
bool hasKey(const std::string& entry, std::string_view key) {
  return entry.size() > key.size() && entry[key.size()] == '=' && std::string_view(entry).starts_with(key);
}
}  // namespace

void unsetEnv(Environment& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return hasKey(e, key); });
}

// Removing every match first leaves the new entry as the only one for the key.
void setEnv(Environment& env, std::string_view key, std::string_view value) {
  unsetEnv(env, key);
  env.push_back(std::string(key) + "=" + std::string(value));
}

// Returns the first match, the text after '='; after setEnv it is also the only one.
std::optional<std::string> getEnv(const Environment& env, std::string_view key) {
  for (const auto& e : env)
    if (hasKey(e, key)) return e.substr(key.size() + 1);
  return std::nullopt;
}

// Status 0x0200 reads "exit status 2"; a stopped or otherwise undecoded status falls back to the
// raw number.
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
    // When strsignal returns null, the signal's number stands in for its name.
    std::string text = std::string("signal: ") + (name ? name : std::to_string(sig).c_str());
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------- Child

namespace {

struct SpawnPipes {
  UniqueFd parentIn, parentOut, parentErr;
};

// Both ends are close-on-exec, so only the copies dup2'd onto 0, 1 and 2 reach the child; code
// says which stream's pipe failed.
Result<void> makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int code) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + toLower(std::strerror(errno)), code);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

// A bare name that is not found gets Go's PATH wording: "foo" gives exec: "foo": executable file
// not found in $PATH.
std::string spawnErrorText(const std::string& program, int err) {
  if (program.find('/') == std::string::npos && err == ENOENT)
    return "exec: " + goQuote(program) + ": executable file not found in $PATH";
  return "fork/exec " + program + ": " + toLower(std::strerror(err));
}

}  // namespace

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                           const Options& options) {
  Child child;
  UniqueFd childIn, childOut, childErr;
  // For stdin the child keeps the read end and Child keeps the write end; for stdout and stderr it
  // is the other way round.
  if (options.in == Stream::Pipe)
    if (auto s = makePipe(childIn, child.in_, kStdinPipeFailed); !s) return s.error();
  if (options.out == Stream::Pipe)
    if (auto s = makePipe(child.out_, childOut, kStdoutPipeFailed); !s) return s.error();
  if (options.err == Stream::Pipe)
    if (auto s = makePipe(child.err_, childErr, kStderrPipeFailed); !s) return s.error();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](Stream how, const UniqueFd& fd, int target, int openFlags) {
    switch (how) {
      case Stream::Inherit: break;
      case Stream::Pipe: posix_spawn_file_actions_adddup2(&fa, fd.get(), target); break;
      case Stream::Null: posix_spawn_file_actions_addopen(&fa, target, "/dev/null", openFlags, 0); break;
      case Stream::ToStdout: posix_spawn_file_actions_adddup2(&fa, 1, target); break;
    }
  };
  // ToStdout has meaning only for stderr, so stdin and stdout given it get /dev/null instead.
  route(options.in == Stream::ToStdout ? Stream::Null : options.in, childIn, 0, O_RDONLY);
  route(options.out == Stream::ToStdout ? Stream::Null : options.out, childOut, 1, O_WRONLY);
  // File actions run in order, so stdout is already on its pipe when err's ToStdout dup2s
  // descriptor 1 onto 2, putting both streams in one pipe.
  route(options.err, childErr, 2, O_WRONLY);
  // Every descriptor from 3 up is closed in the child, so it inherits none of the daemon's other
  // files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&fa, options.workingDirectory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);   // the daemon blocks signals in its threads
  // Every signal goes back to its default action in the child, whatever handlers this process
  // installed.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid, which signal uses
    // for group kills.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Without Options::environment the child gets this process's environment unchanged.
  char** envArg = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  // Only a name without a slash is searched along PATH; any path with a slash is used as given.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envArg)
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets described.
  if (rc != 0) return Error(spawnErrorText(program, rc));

  child.pid_ = pid;
  child.group_ = options.newProcessGroup;
  // When no pidfd is held, signal falls back to kill and waitFor to 10 ms sleeps.
  child.pidfd_.reset(pidfdOpen(pid));
  return child;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// Assigning over a Child first kills and reaps the process it held; the move constructor comes
// here with pid_ -1, where that does nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  killAndReap();
  pid_ = std::exchange(o.pid_, -1);
  group_ = o.group_;
  pidfd_ = std::move(o.pidfd_);
  in_ = std::move(o.in_);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  mu_ = std::move(o.mu_);
  // The mutex travels with the state; the moved-from object gets a fresh one so its later calls,
  // destructor included, can still lock.
  o.mu_ = std::make_unique<std::mutex>();
  status_ = o.status_;
  return *this;
}

Child::~Child() { killAndReap(); }

// Blocks until the child is gone: SIGKILL, to its group when it leads one, then an unbounded wait.
void Child::killAndReap() {
  if (pid_ <= 0 || reaped()) return;
  signal(SIGKILL, group_);
  wait();
}

bool Child::reaped() const {
  std::lock_guard lock(*mu_);
  return status_.has_value();
}

std::optional<int> Child::exitStatus() const {
  std::lock_guard lock(*mu_);
  return status_;
}

bool Child::signal(int sig, bool group) {
  std::lock_guard lock(*mu_);
  if (pid_ <= 0 || status_) return false;
  // A negative pid addresses the process group, whose id equals the child's pid because spawn set
  // group 0.
  if (group && group_) return ::kill(-pid_, sig) == 0;
  if (pidfd_) return pidfdSendSignal(pidfd_.get(), sig) == 0;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Child::tryWait() {
  std::lock_guard lock(*mu_);
  // A cached status is returned without another waitpid, so repeated calls and calls from several
  // threads see the same value.
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do r = waitpid(pid_, &st, WNOHANG); while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = st;
  else if (r < 0) status_ = 255 << 8;  // reaped elsewhere: report a failure
  return status_;
}

// Loops between tryWait and a wait that ends when the process does or the deadline passes; nullopt
// only when the timeout ran out.
std::optional<int> Child::waitFor(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (auto st = tryWait()) return st;
    auto left = deadline - std::chrono::steady_clock::now();
    if (timeout && left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Rounded up so that 0.3 ms left waits 1 ms instead of spinning at 0; -1 makes poll wait with
    // no limit.
    int ms = timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()) : -1;
    if (pidfd_) {
      // A pidfd becomes readable when its process ends; poll's result is not needed because
      // tryWait checks again.
      pollfd p{pidfd_.get(), POLLIN, 0};
      poll(&p, 1, ms);
    } else {
      usleep(10000);
    }
  }
}

// ---------------------------------------------------------------- runProcess

bool RunResult::success() const {
  // Any kill by runProcess counts as failure even if the exit status looks clean.
  return started() && !timedOut && !cancelled && !outputCut && waitStatus && WIFEXITED(*waitStatus) &&
         WEXITSTATUS(*waitStatus) == 0;
}

std::optional<int> RunResult::exitCode() const {
  if (waitStatus && WIFEXITED(*waitStatus)) return WEXITSTATUS(*waitStatus);
  return std::nullopt;
}

std::string RunResult::failureText() const {
  if (!started()) return startError;
  // timeLimit is in milliseconds and goDuration takes nanoseconds: 3000 ms becomes 3000000000 ns,
  // written "3s".
  if (timedOut) return "timed out after " + goDuration(std::chrono::nanoseconds(timeLimit).count());
  if (cancelled) return "signal: killed (cancelled)";
  if (outputCut) return "signal: killed (output beyond " + std::to_string(outputLimit) + " bytes)";
  // The kill causes are checked first, so they take precedence over the wait status they produced.
  if (success()) return "";
  return waitStatus ? describeWaitStatus(*waitStatus) : "not reaped";
}

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  if (options.timeout) result.timeLimit = *options.timeout;
  result.outputLimit = options.outputLimit;
  Child::Options co;
  co.environment = options.environment;
  co.workingDirectory = options.workingDirectory;
  co.newProcessGroup = true;  // a time-out kills what the program started too
  // Without input the child reads /dev/null and sees end of file at once.
  co.in = options.input ? Child::Stream::Pipe : Child::Stream::Null;
  co.out = Child::Stream::Pipe;
  co.err = options.output == OutputMode::Combined   ? Child::Stream::ToStdout
           : options.output == OutputMode::Separate ? Child::Stream::Pipe
                                                    : Child::Stream::Null;
  auto spawned = Child::spawn(program, args, co);
  if (!spawned) {
    result.startError = spawned.error().message();
    return result;
  }
  Child child = std::move(spawned).value();

  // The eventfd wakes the poll below when a stop is requested; it is never read, so once written
  // it stays readable.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  // If the stop was already requested, the callback runs inside emplace and the first poll returns
  // at once.
  if (options.stop.stop_possible())
    onStop.emplace(options.stop, std::function<void()>([fd = wake.get()] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    }));

  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // Writes must not block: a child that is not reading stdin while its output fills would
  // otherwise stall both sides.
  if (child.stdinFd() >= 0) fcntl(child.stdinFd(), F_SETFL, O_NONBLOCK);
  // With nothing to send, stdin closes now so the child sees end of file.
  if (pending.empty()) child.closeStdin();

  using clock = std::chrono::steady_clock;
  auto deadline = options.timeout ? clock::now() + *options.timeout : clock::time_point::max();
  bool killed = false;
  clock::time_point drainUntil = clock::time_point::max();
  char buf[16384];
  for (;;) {
    pollfd p[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (child.stdoutFd() >= 0) { outIdx = n; p[n++] = {child.stdoutFd(), POLLIN, 0}; }
    if (child.stderrFd() >= 0) { errIdx = n; p[n++] = {child.stderrFd(), POLLIN, 0}; }
    if (child.stdinFd() >= 0) { inIdx = n; p[n++] = {child.stdinFd(), POLLOUT, 0}; }
    // The loop runs while either output pipe is open; a stdin still being fed does not keep it
    // alive.
    if (outIdx < 0 && errIdx < 0) break;
    // The wake fd is dropped after the kill, since it stays readable and would make every poll
    // return at once.
    if (!killed) p[n++] = {wake.get(), POLLIN, 0};
    auto now = clock::now();
    // Before the kill drainUntil is max, so this is the deadline; after it, the end of the drain
    // second.
    auto until = std::min(killed ? drainUntil : deadline, drainUntil);
    // No bound gives -1; otherwise milliseconds rounded up and clamped at 0, so 2.4 ms left waits
    // 3.
    int ms = until == clock::time_point::max()
                 ? -1
                 : static_cast<int>(std::max<int64_t>(
                       0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    int r = poll(p, n, ms);
    // An interrupted poll just goes round again; the deadline is checked on the next pass.
    if (r < 0 && errno == EINTR) continue;
    now = clock::now();
    bool stopNow = options.stop.stop_requested();
    auto killGroup = [&] {
      child.signal(SIGKILL, true);
      killed = true;
      drainUntil = now + std::chrono::seconds(1);  // grandchildren may hold the pipes
    };
    // A stop request wins over the deadline when both hold, setting cancelled rather than
    // timedOut; the kill happens once.
    if (!killed && (now >= deadline || stopNow)) {
      result.timedOut = !stopNow;
      result.cancelled = stopNow;
      killGroup();
      continue;
    }
    // Output still open a second after the kill is given up on and the loop ends.
    if (killed && now >= drainUntil) break;
    auto drain = [&](int idx, std::string& into, bool out) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(p[idx].fd, buf, sizeof buf);
      if (got > 0) {
        // into never grows past outputLimit, so room does not wrap. With limit 10, 8 bytes kept
        // and 5 read, 2 are appended and the stream is cut; exactly reaching the limit is allowed.
        size_t room = options.outputLimit - into.size();
        into.append(buf, std::min(room, static_cast<size_t>(got)));
        if (static_cast<size_t>(got) <= room) return;
        // Too much: nothing more of this stream is read, and the child goes.
        result.outputCut = true;
        if (!killed) killGroup();
      } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
      }
      // End of file, a read error or a cut stream: the descriptor is taken out of child so it is
      // no longer polled.
      if (out) child.takeStdout(); else child.takeStderr();
    };
    drain(outIdx, result.out, true);
    drain(errIdx, result.err, false);
    // Writes as much of pending as the pipe takes now; the rest waits for the next POLLOUT.
    if (inIdx >= 0 && (p[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(child.stdinFd(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // Stdin closes once everything is sent or on any error but EAGAIN and EINTR.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) child.closeStdin();
    }
  }
  child.takeStdout();
  child.takeStderr();
  child.closeStdin();
  // The output closed by itself, but the child may still run; it gets only the rest of the
  // deadline, rounded up and never negative.
  if (!killed) {
    // Output closed; a child that keeps running past the deadline is killed.
    auto left = deadline - clock::now();
    std::optional<std::chrono::milliseconds> bound;
    if (deadline != clock::time_point::max())
      bound = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    result.waitStatus = child.waitFor(bound);
    if (!result.waitStatus) {
      result.timedOut = true;
      child.signal(SIGKILL, true);
    }
  }
  // After a kill this wait is unbounded and ends because SIGKILL cannot be caught, so a started
  // child always has a wait status.
  if (!result.waitStatus) result.waitStatus = child.wait();
  return result;
}

}  // namespace ostrel
