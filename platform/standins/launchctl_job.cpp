#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.h"
#include "common/json_parse.h"
#include "common/plist_nesting.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/standins/launchctl.h"
#include "platform/tools.h"

namespace ostrel::standin::launchctl {

namespace {

constexpr std::chrono::seconds kProgramStopLimit{5};
constexpr std::chrono::seconds kKeeperStopLimit{10};
// launchd's: a kept-alive job is not started more often than this.
constexpr std::chrono::seconds kDefaultThrottle{10};
constexpr std::chrono::milliseconds kKeeperTick{100};
// A job's property list is a few hundred bytes: a mebibyte is no job.
constexpr size_t kMaxJobPlist = 1 << 20;

class PlistDoc {
 public:
  explicit PlistDoc(const std::string& xml) { plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root_); }
  ~PlistDoc() {
    if (root_) plist_free(root_);
  }
  PlistDoc(const PlistDoc&) = delete;
  PlistDoc& operator=(const PlistDoc&) = delete;
  plist_t root() const { return root_; }

 private:
  plist_t root_ = nullptr;
};

// By its length: the library's own copy asserts that no NUL is inside.
std::optional<std::string> stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value) return std::string();
  std::string out(value, static_cast<size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A dict of strings; nothing for a missing one, an error for anything else.
Result<std::vector<std::pair<std::string, std::string>>> stringDictOf(plist_t node, const std::string& what) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!node) return out;
  if (plist_get_node_type(node) != PLIST_DICT) return Error(what + " is not a dict");
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    if (!key) break;
    std::string name(key);
    std::free(key);
    auto text = stringOf(value);
    if (!text) {
      std::free(it);
      return Error(what + " holds a non-string");
    }
    out.emplace_back(std::move(name), std::move(*text));
  }
  std::free(it);
  return out;
}

bool boolOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t b = 0;
  plist_get_bool_val(node, &b);
  return b != 0;
}

std::string jobFile(const std::string& label) { return "launchctl." + label + ".job"; }
constexpr const char* kDomainFile = "launchctl.environment";

nlohmann::json domainVariables(const Invocation& inv) {
  auto j = parseJson(readState(inv, kDomainFile));
  return j && j->is_object() ? std::move(*j) : nlohmann::json::object();
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
unsigned long long startTimeOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f = fields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state); the start time is field 22.
  if (f.size() < 20) return 0;
  return parseUint(f[19]).value_or(0);
}

bool sameProcess(pid_t pid, unsigned long long start) { return pid > 0 && start != 0 && startTimeOf(pid) == start; }

// Alive: the same process, and not a zombie waiting for its parent.
bool isAlive(pid_t pid, unsigned long long start) {
  if (!sameProcess(pid, start)) return false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Signals the process and waits until it has ended; SIGKILL after limit.
void terminate(pid_t pid, unsigned long long start, std::chrono::milliseconds limit) {
  if (!sameProcess(pid, start)) return;
  UniqueFd fd(pidfdOpen(pid));
  if (!fd) return;
  pidfdSignal(fd.get(), SIGTERM);
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) return;
  pidfdSignal(fd.get(), SIGKILL);
  ::poll(&p, 1, 1000);
}

int openOutput(const std::string& path, int fallback) {
  if (path.empty()) return fallback;
  auto fd = openAppendNoFollow(path, 0644);
  return fd ? fd->release() : fallback;
}

// NAME=VALUE entries for a job of this domain, as they are now.
std::vector<std::string> jobEnvironment(const Invocation& inv, const JobSpec& spec) {
  Environment env;
  setEnv(env, "PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  setEnv(env, "OSTREL_SIM_DIR", inv.simDir);
  setEnv(env, "OSTREL_STANDIN_DIR", platform::executableDir());  // where the other stand-ins are too
  // A sanitized build's programs take their options from these: they belong
  // to the build, not to whoever called.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) setEnv(env, name, v);
  const nlohmann::json domain = domainVariables(inv);
  for (const auto& [key, value] : domain.items())
    if (value.is_string()) setEnv(env, key, value.get<std::string>());
  for (const auto& [key, value] : spec.environmentVariables) setEnv(env, key, value);
  return env;
}

// How long a kept-alive job waits after its last start before it is
// started again; the stand-in machine may shorten it (tests).
std::chrono::milliseconds throttleInterval() {
  const char* v = std::getenv("OSTREL_LAUNCHD_THROTTLE_MS");
  auto ms = v ? parseUint(v) : std::nullopt;
  if (!ms || *ms > 3'600'000) return kDefaultThrottle;
  return std::chrono::milliseconds(*ms);
}

sigset_t stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  return stops;
}

// Waits up to `wait` for a stop request (blocked, so it waits here).
bool stopRequested(const sigset_t& stops, std::chrono::milliseconds wait) {
  const timespec t{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
  return sigtimedwait(&stops, nullptr, &t) > 0;
}

Result<Child> spawnProgram(const JobSpec& spec, const std::vector<std::string>& env) {
  Child::Options options;
  options.environment = env;
  options.workingDirectory = "/";
  options.in = Child::Stream::Null;
  options.out = Child::Stream::Inherit;
  options.err = Child::Stream::Inherit;
  std::vector<std::string> args(spec.programArguments.begin() + 1, spec.programArguments.end());
  return Child::spawn(spec.programArguments[0], args, options);
}

enum class Restart { attempted, busy, notOurs };

// Starts the program again for a kept-alive job, under the state lock, and
// records it (pid 0 when it could not start). Not when the job is no longer
// this keeper's: booted out, or kickstarted with another keeper. The keeper
// never waits for the lock, since whoever holds it may be waiting for the
// keeper to stop.
Restart restartProgram(const Invocation& inv, const JobSpec& spec, std::optional<Child>& program) {
  auto lock = StateLock::tryTake(inv);
  if (!lock) return Restart::busy;
  auto state = loadJob(inv, spec.label);
  if (!state || state->keeper != ::getpid() || state->keeperStart != startTimeOf(::getpid())) return Restart::notOurs;
  auto started = spawnProgram(spec, jobEnvironment(inv, spec));
  state->pid = started ? started->pid() : 0;
  state->pidStart = started ? startTimeOf(state->pid) : 0;
  (void)saveJob(inv, spec.label, *state);
  if (started) program.emplace(std::move(started).value());
  return Restart::attempted;
}

void stopProgram(Child& program) {
  program.signal(SIGTERM);
  if (!program.waitFor(kProgramStopLimit)) {
    program.signal(SIGKILL);
    program.wait();
  }
}

// The keeper: the program's parent for its whole life, and for a kept-alive
// job the one that starts it again, no sooner than `throttle` after its last
// start (a program that fails at once does not spin). Never returns.
[[noreturn]] void runKeeper(const Invocation& inv, const JobSpec& spec, const std::vector<std::string>& env,
                            std::chrono::milliseconds throttle, int reportFd) {
  // Nothing of the caller's stays open here: not its output pipes (whoever
  // waits for launchctl's end of output would wait for the job), not its
  // state lock (held for as long as any copy is open).
  ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  setsid();
  prctl(PR_SET_NAME, "launchd-job");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int out = openOutput(spec.standardOutPath, null);
  int err = spec.standardErrorPath == spec.standardOutPath ? out : openOutput(spec.standardErrorPath, null);
  dup2(null, 0);
  dup2(out, 1);
  dup2(err, 2);

  std::optional<Child> program;
  auto first = spawnProgram(spec, env);
  std::string report = first ? "pid " + std::to_string(first->pid()) : "error " + first.error().message();
  (void)writeAll(reportFd, report);
  ::close(reportFd);
  if (!first) _exit(1);
  program.emplace(std::move(first).value());
  auto lastStart = std::chrono::steady_clock::now();

  const sigset_t stops = stopSignals();
  auto wait = kKeeperTick;
  for (;;) {
    if (stopRequested(stops, wait)) {
      if (program) stopProgram(*program);
      _exit(0);
    }
    wait = kKeeperTick;
    if (program) {
      if (!program->tryWait()) continue;
      if (!spec.keepAlive) _exit(0);
      program.reset();
    }
    auto due = std::chrono::ceil<std::chrono::milliseconds>(lastStart + throttle - std::chrono::steady_clock::now());
    if (due.count() > 0) {
      wait = std::min(due, kKeeperTick);
      continue;
    }
    switch (restartProgram(inv, spec, program)) {
      case Restart::notOurs: _exit(0);
      case Restart::busy: break;
      case Restart::attempted: lastStart = std::chrono::steady_clock::now(); break;
    }
  }
}

}  // namespace

Result<JobSpec> readJobSpec(const std::string& plistPath) {
  auto text = readRegularFile(plistPath, kMaxJobPlist);
  if (!text) return text.error();
  // XML allows none, and the parser would cut a key short at one.
  if (text->find('\0') != std::string::npos) return Error(plistPath + ": holds a NUL byte: not a property list");
  if (!xmlPlistNestingWithin(*text)) return Error(plistPath + ": not a property list");
  PlistDoc doc(*text);
  plist_t root = doc.root();
  if (!root || plist_get_node_type(root) != PLIST_DICT) return Error(plistPath + ": not a property list");
  JobSpec spec;
  spec.label = stringOf(plist_dict_get_item(root, "Label")).value_or("");
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  if (args && plist_get_node_type(args) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
      auto a = stringOf(plist_array_get_item(args, i));
      if (!a) return Error(plistPath + ": ProgramArguments holds a non-string");
      spec.programArguments.push_back(*a);
    }
  }
  spec.standardOutPath = stringOf(plist_dict_get_item(root, "StandardOutPath")).value_or("");
  spec.standardErrorPath = stringOf(plist_dict_get_item(root, "StandardErrorPath")).value_or("");
  spec.runAtLoad = boolOf(plist_dict_get_item(root, "RunAtLoad"));
  spec.keepAlive = boolOf(plist_dict_get_item(root, "KeepAlive"));
  auto variables =
      stringDictOf(plist_dict_get_item(root, "EnvironmentVariables"), plistPath + ": EnvironmentVariables");
  if (!variables) return variables.error();
  spec.environmentVariables = std::move(*variables);
  if (spec.label.empty()) return Error(plistPath + ": no Label");
  if (spec.programArguments.empty() || spec.programArguments[0].empty() || spec.programArguments[0][0] != '/')
    return Error(plistPath + ": ProgramArguments must start with an absolute path");
  return spec;
}

std::optional<JobState> loadJob(const Invocation& inv, const std::string& label) {
  std::string text = readState(inv, jobFile(label));
  if (text.empty()) return std::nullopt;
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  JobState s;
  try {
    s.plist = j->value("plist", "");
    s.keeper = j->value("keeper", 0);
    s.keeperStart = j->value("keeper_start", 0ULL);
    s.pid = j->value("pid", 0);
    s.pidStart = j->value("pid_start", 0ULL);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a field of the wrong kind: no job of ours
  }
  return s;
}

Result<void> saveJob(const Invocation& inv, const std::string& label, const JobState& s) {
  nlohmann::json j{{"plist", s.plist},
                   {"keeper", s.keeper},
                   {"keeper_start", s.keeperStart},
                   {"pid", s.pid},
                   {"pid_start", s.pidStart}};
  return writeState(inv, jobFile(label), jsonText(j) + "\n");
}

void forgetJob(const Invocation& inv, const std::string& label) {
  ::unlink(joinPath(inv.simDir, jobFile(label)).c_str());
}

Result<void> setDomainVariable(const Invocation& inv, const std::string& key, const std::string& value) {
  nlohmann::json j = domainVariables(inv);
  j[key] = value;
  return writeState(inv, kDomainFile, jsonText(j) + "\n");
}


Result<void> startJob(const Invocation& inv, const JobSpec& spec, JobState& state) {
  const std::vector<std::string> env = jobEnvironment(inv, spec);
  const std::chrono::milliseconds throttle = throttleInterval();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("pipe failed");
  // Blocked before the fork, so that a stop request cannot end the keeper
  // before it has a program to pass it on to; spawned programs start with
  // an empty mask.
  const sigset_t stops = stopSignals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &stops, &old);
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(report[0]);
    runKeeper(inv, spec, env, throttle, report[1]);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  UniqueFd reader(report[0]);
  if (keeper < 0) return Error("fork failed");
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!answer.starts_with("pid ")) return Error(answer.starts_with("error ") ? answer.substr(6) : "keeper failed");
  state.keeper = keeper;
  state.keeperStart = startTimeOf(keeper);
  state.pid = static_cast<pid_t>(parseInt(answer.substr(4)).value_or(0));
  state.pidStart = startTimeOf(state.pid);
  return {};
}

bool isRunning(const JobState& state) {
  return isAlive(state.keeper, state.keeperStart) && isAlive(state.pid, state.pidStart);
}

void stopJob(JobState& state) {
  terminate(state.keeper, state.keeperStart, kKeeperStopLimit);
  // A keeper that was killed leaves its program behind: never keep it.
  terminate(state.pid, state.pidStart, kProgramStopLimit);
  state.keeper = state.pid = 0;
  state.keeperStart = state.pidStart = 0;
}

}  // namespace ostrel::standin::launchctl
