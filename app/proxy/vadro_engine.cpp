#include "app/proxy/vadro_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <QTextBoundaryFinder>

#include <filesystem>
#include <thread>

#include "app/services/app_paths.h"
#include "app/services/trace_probe.h"
#include "app/services/unicode_text.h"
#include "app/services/user_paths.h"
#include "common/config_json.h"
#include "common/event.h"
#include "common/log.h"
#include "common/files.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Error codes of the VadroError kinds; far from every errno.
constexpr int kVadroErrorCodeBase = 7200;
// The number of newest output lines kept for errorHint; older ones are dropped from the front.
constexpr size_t kRecentLines = 12;
constexpr size_t kRegisterOutputShown = 280;  // user-perceived characters
// The strict check's curl gives up after 8 s by itself (-m 8).
constexpr auto kCurlProcessLimit = 12s;
// How long an ended engine's last output may take to reach the reader.
constexpr auto kOutputDrainLimit = 500ms;

// Passed to "vadro register" after -n.
constexpr const char* kRegisterDeviceName = "ostrel-macos";

// The first n user-perceived characters (grapheme clusters) of UTF-8 text.
std::string firstCharacters(std::string_view text, size_t n) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = 0;
  for (size_t count = 0; count < n; ++count) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) {
      end = s.size();
      break;
    }
    end = next;
  }
  return s.left(end).toStdString();
}

// The user's own engine config, within the engine's bound. A link is
// followed (the user's file, read as the user; dotfile folders link them),
// but it must lead to a regular file: a FIFO there would hold the start up
// for ever, a device would grow it without end.
Result<std::string> readUserConfig(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return Error("open " + path + ": " + toLower(ec.message()), ec.value());
  return readRegularFile(real, kMaxEngineConfigBytes);
}

// stat follows links; the file must be regular and executable by this process according to
// access().
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A line counts as ready when containsFold finds any entry of kReadinessMarkers in it.
bool containsReadinessMarker(std::string_view line) {
  for (const char* marker : kReadinessMarkers)
    if (containsFold(line, marker)) return true;
  return false;
}

// The status as the platform reports it: the exit code, or the signal
// number of a process a signal ended.
int32_t terminationStatus(const RunResult& r) {
  if (!r.waitStatus) return -1;
  if (WIFEXITED(*r.waitStatus)) return WEXITSTATUS(*r.waitStatus);
  if (WIFSIGNALED(*r.waitStatus)) return WTERMSIG(*r.waitStatus);
  return -1;
}

Error cancelled(std::string_view what) { return Error(std::string(what) + " cancelled", kVadroCancelledCode); }

}  // namespace

// ---------------------------------------------------------------- VadroError

std::string VadroError::description() const {
  // One message per kind; only registerFailed carries the status and is shortened to the first
  // kRegisterOutputShown characters of the tool's output.
  switch (kind) {
    case VadroErrorKind::launchFailed: return "无法启动 vadro：" + text;
    case VadroErrorKind::exitedEarly: return "vadro 提前退出：" + text;
    case VadroErrorKind::masqueTimeout: return "WARP 隧道未建立：" + text;
    case VadroErrorKind::socksNotReady: return "SOCKS :" + std::to_string(port) + " 未就绪";
    case VadroErrorKind::portInUse: return "端口 " + std::to_string(port) + " 已被占用";
    case VadroErrorKind::registerFailed:
      return "vadro register 失败 (" + std::to_string(status) + ")：" + firstCharacters(text, kRegisterOutputShown);
    case VadroErrorKind::binaryMissing:
      return "找不到 vadro。请安装到 ~/.local/bin/vadro，或运行 macos/Scripts/fetch-vadro-macos.sh";
  }
  return {};
}

// The code is kVadroErrorCodeBase plus the kind's value, which kindOf reverses.
Error VadroError::error() const { return Error(description(), kVadroErrorCodeBase + static_cast<int>(kind)); }

std::optional<VadroErrorKind> VadroError::kindOf(const Error& error) {
  // Any code outside base through base plus binaryMissing's value, for example an errno, gives
  // nullopt; binaryMissing's value is the upper bound.
  int k = error.code() - kVadroErrorCodeBase;
  if (k < 0 || k > static_cast<int>(VadroErrorKind::binaryMissing)) return std::nullopt;
  return static_cast<VadroErrorKind>(k);
}

// ---------------------------------------------------------------- texts

std::string VadroEngine::errorHint(std::string_view lastLine, const std::vector<std::string>& recent) {
  if (recent.empty()) return std::string(lastLine);
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    std::string lower = toLower(*it);
    for (const char* word : {"failed", "error", "address already in use", "bind:", "permission denied"})
      if (lower.find(word) != std::string::npos) return *it;
  }
  size_t from = recent.size() > 3 ? recent.size() - 3 : 0;
  return join(std::vector<std::string>(recent.begin() + static_cast<std::ptrdiff_t>(from), recent.end()), " | ");
}

// awaitReadiness uses this to report an early exit as portInUse rather than exitedEarly.
bool VadroEngine::isBindFailureHint(std::string_view text) {
  std::string lower = toLower(text);
  for (const char* word : {"address already in use", "failed to start socks", "bind:"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- set-up

VadroEngine::VadroEngine(int socksPort) : VadroEngine(socksPort, Options{}) {}

VadroEngine::VadroEngine(int socksPort, Options options) : socksPort_(socksPort), options_(std::move(options)) {}

// The reader is moved out under lock_ and destroyed at the end of this body, outside the lock,
// since its handler takes lock_.
VadroEngine::~VadroEngine() {
  std::unique_ptr<PipeReader> reader;
  {
    std::lock_guard lock(lock_);
    reader = std::move(logPipe_);
  }
  // The reader goes first: its handler uses the fields. A launched process
  // still running is killed and reaped with process_.
}

const platform::ToolTable& VadroEngine::tools() const {
  return options_.tools ? *options_.tools : platform::ToolTable::system();
}

std::string VadroEngine::home() const { return options_.home.empty() ? homeFolder() : options_.home; }

// Creates the folder on each call; the default is Ostrel in Application Support.
std::string VadroEngine::workDir() const {
  std::string dir = options_.workDir.empty() ? joinPath(applicationSupportDir(), "Ostrel") : options_.workDir;
  (void)mkdirAll(dir, 0755);  // a failure shows up when the folder is used
  return dir;
}

std::string VadroEngine::configPath() const { return joinPath(workDir(), "config.json"); }

void VadroEngine::diagnostic(const std::string& line) const {
  if (options_.log) return options_.log(line);
  writeStderrLine(line);
}

// The engine and the register run get this process's environment, or the one given in options,
// without LD_PRELOAD and DYLD_INSERT_LIBRARIES.
Environment VadroEngine::engineEnvironment() const {
  Environment env = options_.environment ? *options_.environment : currentEnvironment();
  unsetEnv(env, "LD_PRELOAD");
  unsetEnv(env, "DYLD_INSERT_LIBRARIES");
  return env;
}

// ---------------------------------------------------------------- the executable

std::optional<std::string> VadroEngine::packageVendorVadro() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return std::nullopt;
  for (const char* rel : {"vendor/vadro", "macos/vendor/vadro"})
    if (std::string path = joinPath(cwd, rel); isExecutableFile(path)) return path;
  return std::nullopt;
}

// Searched in this order: beside the running executable, a Resources folder two levels above it,
// the user's ~/.local/bin, the two usual Homebrew prefixes, then a vendor copy under the working
// directory.
std::vector<std::string> VadroEngine::defaultCandidates(const std::string& home) {
  std::string appDir = platform::executableDir();
  std::vector<std::string> list = {
      joinPath(appDir, "vadro"),
      joinPath(dirName(dirName(appDir)), "Resources/vadro"),
      joinPath(home, ".local/bin/vadro"),
      "/opt/homebrew/bin/vadro",
      "/usr/local/bin/vadro",
  };
  if (auto vendor = packageVendorVadro()) list.push_back(*vendor);
  return list;
}

Result<std::string> VadroEngine::resolveBinary() const {
  // A PATH match through which() comes before any candidate; candidates given in options replace
  // the defaults entirely.
  if (auto found = which("vadro", tools()); found && isExecutableFile(*found)) return *found;
  auto candidates = options_.candidates.empty() ? defaultCandidates(home()) : options_.candidates;
  for (const auto& path : candidates)
    if (isExecutableFile(path)) return path;
  return VadroError::binaryMissing();
}

// ---------------------------------------------------------------- operations

// One serialised operation: holds opLock_ and publishes a stop source that
// a stop() coming in meanwhile triggers; the caller's token triggers it too.
struct VadroEngine::Operation {
  Operation(VadroEngine& engine, std::stop_token caller)
      : engine(engine), relay(std::move(caller), [this] { source.request_stop(); }), op(engine.opLock_) {
    std::lock_guard lock(engine.lock_);
    engine.operationStop_ = source;
  }
  ~Operation() {
    std::lock_guard lock(engine.lock_);
    engine.operationStop_.reset();
  }
  std::stop_token token() const { return source.get_token(); }

  VadroEngine& engine;
  std::stop_source source;
  std::stop_callback<std::function<void()>> relay;
  std::lock_guard<std::mutex> op;
};

Result<void> VadroEngine::ensureReady(std::stop_token stop) {
  Operation op(*this, std::move(stop));
  return ensureReadyOp(op.token());
}

Result<void> VadroEngine::ensureReadyOp(std::stop_token stop) {
  if (auto binary = resolveBinary(); !binary) return binary.error();
  // An existing config is enough; its contents are not checked.
  if (fileExists(configPath())) return {};
  return registerAccount(std::move(stop));
}

Result<void> VadroEngine::registerAccount(std::stop_token stop) {
  std::string target = configPath();
  std::string own = joinPath(home(), ".config/vadro/config.json");
  // The user's own config wins over registering; it is copied with its permission bits, or 0600
  // when those cannot be read.
  if (fileExists(own)) {
    auto data = readUserConfig(own);
    if (!data) return data.error();
    struct stat st {};
    mode_t mode = ::stat(own.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    return writeFileAtomic(target, *data, mode);
  }
  auto binary = resolveBinary();
  if (!binary) return binary.error();
  RunOptions run;
  run.output = OutputMode::Combined;
  run.workingDirectory = workDir();
  run.environment = engineEnvironment();
  run.timeout = options_.timing.registerLimit;
  run.stop = std::move(stop);
  RunResult r = runProcess(*binary, {"register", "-a", "-c", target, "-n", kRegisterDeviceName}, run);
  if (!r.started()) return Error(r.startError);
  if (r.cancelled) return cancelled("vadro register");
  std::string output = utf8OrEmpty(std::move(r.out));
  // A timeout note is appended on its own line, with the limit written by goDuration.
  if (r.timedOut) {
    if (!output.empty() && output.back() != '\n') output += "\n";
    output += "vadro register timed out after " + goDuration(std::chrono::nanoseconds(options_.timing.registerLimit).count());
  }
  int32_t status = terminationStatus(r);
  // Success needs all three: no timeout, status 0, and the config file now present.
  if (!r.timedOut && status == 0 && fileExists(target)) return {};
  return VadroError::registerFailed(status, std::move(output));
}

Result<void> VadroEngine::startSocks(bool http2, std::stop_token stop) {
  std::vector<std::string> args = {"socks", "-c", configPath(), "-b", "127.0.0.1", "-p", std::to_string(socksPort_),
                                   "--always-reconnect", "-k", "15s"};
  // --http2 goes before "socks", ahead of the subcommand.
  if (http2) args.insert(args.begin(), "--http2");
  Operation op(*this, std::move(stop));
  return startVadro(ConnectionMode::socks, args, true, http2, op.token());
}

void VadroEngine::abortOperation() {
  std::lock_guard lock(lock_);
  if (operationStop_) operationStop_->request_stop();
}

void VadroEngine::stopProcessOnly() {
  // The running operation is cancelled first, so waiting for opLock_ does not last a whole start.
  abortOperation();
  std::lock_guard op(opLock_);
  stopProcess();
}

void VadroEngine::stop() {
  abortOperation();
  std::lock_guard op(opLock_);
  stopProcess();
  // Unlike stopProcessOnly, this also waits for the port to be cleared.
  clearEnginePort(socksPort_, options_.timing.stopPortWait, tools());
}

bool VadroEngine::isRunning() const {
  std::lock_guard lock(lock_);
  // Nothing counts as running before the readiness marker, even a live child.
  if (!masqueReady_) return false;
  if (process_) return !process_->tryWait();
  return adopted_ && adopted_->alive();
}

std::string VadroEngine::lastLine() const {
  std::lock_guard lock(lock_);
  return lastLine_;
}

std::vector<std::string> VadroEngine::recentLines() const {
  std::lock_guard lock(lock_);
  return {recentLines_.begin(), recentLines_.end()};
}

std::optional<int32_t> VadroEngine::adoptedPid() const {
  std::lock_guard lock(lock_);
  if (!adopted_) return std::nullopt;
  return adopted_->pid();
}

ConnectionMode VadroEngine::activeMode() const {
  std::lock_guard lock(lock_);
  return activeMode_;
}

// ---------------------------------------------------------------- the start

Result<void> VadroEngine::startVadro(ConnectionMode mode, const std::vector<std::string>& args,
                                     bool requireSocksAccept, bool preferHttp2, std::stop_token stop) {
  // A ready engine, own or adopted, makes a start do nothing, whatever mode or flags were asked
  // for.
  if (isRunning()) return {};
  bool leftover;
  {
    std::lock_guard lock(lock_);
    leftover = (process_ && !process_->tryWait()) || adopted_;
  }
  // Clears a child that is still running but never became ready, and any adopted handle, before
  // ensureReadyOp.
  if (leftover) stopProcess();  // a run that never became ready, or an adopted process that is gone
  if (auto ready = ensureReadyOp(stop); !ready) return ready;
  if (requireSocksAccept && tryAdoptHealthyListener(preferHttp2, stop)) return {};
  if (stop.stop_requested()) return cancelled("vadro start");

  // The range check comes only after adoption was tried, just before listeners on the port are
  // terminated.
  if (!(socksPort_ >= 1 && socksPort_ <= 65535)) return VadroError::launchFailed("bad port " + std::to_string(socksPort_));
  for (int32_t pid : listenerPids(socksPort_, tools())) terminatePid(pid, tools());
  waitUntilPortFree(socksPort_, options_.timing.startPortWait, tools());
  // A listener still present after the wait gives portInUse, not a launch.
  if (!listenerPids(socksPort_, tools()).empty()) return VadroError::portInUse(socksPort_);
  if (stop.stop_requested()) return cancelled("vadro start");

  {
    // State is reset before the new child's output starts, so lines and readiness always belong to
    // this run.
    std::lock_guard lock(lock_);
    masqueReady_ = false;
    lastLine_.clear();
    recentLines_.clear();
    adopted_.reset();
    activeMode_ = mode;
  }
  auto binary = resolveBinary();
  if (!binary) return binary.error();

  Child::Options co;
  co.environment = engineEnvironment();
  co.workingDirectory = workDir();
  co.out = Child::Stream::Pipe;
  // stderr joins stdout, so the one pipe the reader drains carries both streams.
  co.err = Child::Stream::ToStdout;
  auto child = Child::spawn(*binary, args, co);
  if (!child) return VadroError::launchFailed(child.error().message());
  auto reader = std::make_unique<PipeReader>(child->takeStdout(), [this](std::string_view chunk) { handleOutput(chunk); });
  std::unique_ptr<PipeReader> previous;
  std::optional<Child> ended;
  {
    std::lock_guard lock(lock_);
    previous = std::exchange(logPipe_, std::move(reader));
    // The child of an earlier run is moved into ended, which is destroyed when this function
    // returns.
    if (process_) ended.emplace(std::move(*process_));
    process_.emplace(std::move(child).value());
    adopted_.reset();
  }
  previous.reset();  // the ended run's reader, joined outside the lock
  return awaitReadiness(requireSocksAccept, std::move(stop));
}

Result<void> VadroEngine::awaitReadiness(bool requireSocksAccept, std::stop_token stop) {
  // The loop ends in one of four ways: the child ends (an error), the marker is seen, stop is
  // requested (cancelled), or the deadline passes.
  auto deadline = Clock::now() + options_.timing.readinessLimit;
  auto snapshot = [this](bool& running, bool& ready) {
    std::lock_guard lock(lock_);
    running = process_ && !process_->tryWait();
    ready = masqueReady_;
    return errorHint(lastLine_, {recentLines_.begin(), recentLines_.end()});
  };
  bool running = false, ready = false;
  while (Clock::now() < deadline) {
    snapshot(running, ready);
    if (!running) {
      // What it printed before it ended may still be in the pipe. Only this
      // operation replaces the reader, so it outlives the wait.
      PipeReader* reader;
      {
        std::lock_guard lock(lock_);
        reader = logPipe_.get();
      }
      // Waits up to kOutputDrainLimit for the reader to end before the final snapshot, so the exit
      // message can use the last lines.
      if (reader) reader->waitEnd(kOutputDrainLimit);
      std::string message = snapshot(running, ready);
      if (message.empty()) message = "vadro exited early";
      if (isBindFailureHint(message)) return VadroError::portInUse(socksPort_);
      return VadroError::exitedEarly(message);
    }
    if (ready) break;
    if (!sleepUnlessStopped(options_.timing.readinessPoll, stop)) {
      stopProcess();
      return cancelled("vadro start");
    }
  }
  std::string hint = snapshot(running, ready);
  if (ready) {
    // Even with the marker seen, a required TCP accept must succeed, or the child is stopped and
    // socksNotReady returned.
    if (requireSocksAccept && !probeSocksAccept()) {
      stopProcess();
      return VadroError::socksNotReady(socksPort_);
    }
    return {};
  }
  stopProcess();
  // A deadline without the marker stops the child; the hint falls back to a fixed text when no
  // line was printed.
  return VadroError::masqueTimeout(hint.empty() ? "timeout waiting for MASQUE" : hint);
}

void VadroEngine::handleOutput(std::string_view chunk) {
  std::string text = utf8OrEmpty(std::string(chunk));  // a chunk that does not decode is dropped whole
  // Each trimmed non-empty line becomes lastLine_ and joins the recent lines; the marker latches
  // masqueReady_, which only stopProcess and a new start clear.
  for (std::string_view piece : nonEmptyLines(text)) {
    std::string line = trim(piece);
    if (line.empty()) continue;
    {
      std::lock_guard lock(lock_);
      lastLine_ = line;
      recentLines_.push_back(line);
      while (recentLines_.size() > kRecentLines) recentLines_.pop_front();
      if (containsReadinessMarker(line)) masqueReady_ = true;
    }
    // Logged after lock_ is released, so options_.log never runs under it.
    diagnostic("[vadro] " + line);
  }
}

// ---------------------------------------------------------------- adoption

bool VadroEngine::tryAdoptHealthyListener(bool preferHttp2, std::stop_token stop) {
  std::optional<ProcessHandle> engine;
  std::string args;
  // Takes the first listener that is not this process, can be opened, has an engine command line
  // and belongs to our account; the checks below then apply to that one only.
  for (int32_t pid : listenerPids(socksPort_, tools())) {
    if (pid == ::getpid()) continue;
    auto handle = ProcessHandle::open(pid);  // before its command line, so the two agree
    if (!handle) continue;
    args = processArgs(pid, tools());
    if (!isEngineCommandLine(args)) continue;
    // Another account's listener, however it is named: our users' traffic
    // would go through its proxy.
    if (auto why = notOurAccount(*handle)) {
      diagnostic("[vadro] skip adopt pid=" + std::to_string(pid) + ": " + *why);
      continue;
    }
    engine = std::move(handle);
    break;
  }
  if (!engine) return false;
  std::string pid = std::to_string(engine->pid());
  // Matched anywhere in the whole command line text.
  bool haveHttp2 = containsFold(args, "--http2");
  if (haveHttp2 != preferHttp2) {
    diagnostic("[vadro] skip adopt pid=" + pid + ": http2 mismatch (want=" + (preferHttp2 ? "true" : "false") +
               " have=" + (haveHttp2 ? "true" : "false") + ")");
    return false;
  }
  // Checks are ordered from cheap to costly: the flag match, the TCP accept, then the curl check
  // of up to 12 s.
  if (!probeSocksAccept()) {
    diagnostic("[vadro] skip adopt pid=" + pid + ": SOCKS accept failed");
    return false;
  }
  if (!probeWarpOnStrict(std::move(stop))) {
    diagnostic("[vadro] skip adopt pid=" + pid + ": warp!=on");
    return false;
  }
  std::optional<Child> ended;
  {
    std::lock_guard lock(lock_);
    // Our own child is moved into ended, destroyed on return, and the adopted handle takes its
    // place; readiness is set at once, since the probes above stand in for the marker.
    if (process_) ended.emplace(std::move(*process_));
    process_.reset();
    adopted_ = std::move(engine);
    masqueReady_ = true;
    lastLine_.clear();
    recentLines_.clear();
    activeMode_ = ConnectionMode::socks;
  }
  diagnostic("[vadro] adopted healthy listener pid=" + pid + " on :" + std::to_string(socksPort_));
  return true;
}

bool VadroEngine::probeSocksAccept() const {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // With an acceptProbe of 1500 ms, tv is {1, 500000}; the same timeout is set for sending and
  // receiving.
  auto ms = options_.timing.acceptProbe.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(socksPort_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means only that a TCP connection was accepted; no SOCKS bytes are exchanged.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool VadroEngine::probeWarpOnStrict(std::stop_token stop) const {
  RunOptions run;
  run.stop = std::move(stop);
  run.output = OutputMode::Separate;
  run.timeout = kCurlProcessLimit;
  // curl runs with a minimal PATH and HOME only, not the engine environment.
  run.environment = Environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home()};
  RunResult r = runProcess(tools().path("curl"),
                           {"-sS", "-m", "8", "--connect-timeout", "5", "-x",
                            "socks5h://127.0.0.1:" + std::to_string(socksPort_), options_.traceURL},
                           run);
  if (!r.success()) return false;
  // The trace page's key=value reading, with a stricter verdict: warp must say on.
  TraceProbe page = parseTrace(utf8OrEmpty(std::move(r.out)));
  // fetched must be true and warp exactly "on" in any case; a failed curl exit already gave false.
  return page.fetched && toLower(page.warp) == "on";
}

// ---------------------------------------------------------------- stopping

void VadroEngine::stopProcess() {
  std::optional<Child> child;
  std::optional<ProcessHandle> adopted;
  std::unique_ptr<PipeReader> reader;
  {
    // Everything is taken out under lock_ at once; masqueReady_ goes false, so isRunning answers
    // false from here on.
    std::lock_guard lock(lock_);
    if (process_) child.emplace(std::move(*process_));
    process_.reset();
    adopted = std::exchange(adopted_, std::nullopt);
    masqueReady_ = false;
    reader = std::move(logPipe_);
  }
  reader.reset();  // joined outside the lock: its handler takes the lock
  if (child && !child->tryWait()) {
    // SIGTERM first; only after ownStopGrace without an exit do SIGINT and SIGKILL follow, and
    // wait() reaps the child.
    child->signal(SIGTERM);
    if (!child->waitFor(options_.timing.ownStopGrace)) {
      child->signal(SIGINT);
      child->signal(SIGKILL);
      child->wait();
    }
  }
  // An adopted process is not our child, so it is ended through its handle with terminateProcess.
  if (adopted) terminateProcess(*adopted, tools());
}

}  // namespace ostrel::app
