// VadroEngine: the app's manager of the outside engine executable `vadro`,
// which serves the proxy modes' SOCKS5 proxy on 127.0.0.1 at the SOCKS port.
// It finds the executable, makes sure config.json exists in the working
// folder (copying the user's own or registering a device), starts the SOCKS
// server, decides from the engine's output when the tunnel is up, adopts a
// healthy engine of this account already listening on the port, and stops
// its own or the adopted process.
//
// Threads and locks: every public operation but isRunning() and the
// diagnostics blocks its caller. Starts, stops and ensureReady() are
// serialised by `opLock_`, taken before `lock_`; a stop asks a start that is
// under way to give up first, so that a cancel never waits out the readiness
// limit. `lock_` guards the run's fields and is held only for short reads and
// writes, never while waiting, probing, signalling or running a program, so
// isRunning() never blocks. The engine's output is read on a thread of its
// own, joined whenever the process is stopped or replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxy/pipe_reader.h"
#include "app/proxy/process_utils.h"
#include "app/services/model_enums.h"
#include "common/process.h"
#include "common/result.h"
#include "common/service.h"
#include "platform/tools.h"

namespace ostrel::app {

enum class VadroErrorKind { launchFailed, exitedEarly, masqueTimeout, socksNotReady, portInUse, registerFailed, binaryMissing };

// A failure of the engine. It travels as an Error whose message is the
// description the user sees (Chinese only, whatever the interface language)
// and whose code names the kind.
struct VadroError {
  VadroErrorKind kind;
  std::string text;    // launchFailed, exitedEarly, masqueTimeout; registerFailed: the whole output
  int port = 0;        // socksNotReady, portInUse
  int32_t status = 0;  // registerFailed: the register command's exit status

  std::string description() const;
  Error error() const;
  // The kind an Error carries, if it is a VadroError.
  static std::optional<VadroErrorKind> kindOf(const Error& error);

  static Error launchFailed(std::string text) { return VadroError{VadroErrorKind::launchFailed, std::move(text)}.error(); }
  static Error exitedEarly(std::string hint) { return VadroError{VadroErrorKind::exitedEarly, std::move(hint)}.error(); }
  static Error masqueTimeout(std::string hint) { return VadroError{VadroErrorKind::masqueTimeout, std::move(hint)}.error(); }
  static Error socksNotReady(int port) { return VadroError{VadroErrorKind::socksNotReady, {}, port}.error(); }
  static Error portInUse(int port) { return VadroError{VadroErrorKind::portInUse, {}, port}.error(); }
  static Error registerFailed(int32_t status, std::string output) {
    return VadroError{VadroErrorKind::registerFailed, std::move(output), 0, status}.error();
  }
  static Error binaryMissing() { return VadroError{VadroErrorKind::binaryMissing, {}}.error(); }
};

// A start or registration given up because its stop token was triggered (the
// attempt was cancelled, or a stop came in meanwhile).
inline constexpr int kVadroCancelledCode = 7290;
inline bool isVadroCancellation(const Error& error) { return error.code() == kVadroCancelledCode; }

// The engine's readiness lines, compared without regard to case.
inline constexpr const char* kReadinessMarkers[] = {"Connected to MASQUE server", "Successfully connected to Cloudflare",
                                                    "Tunnel established"};

class VadroEngine {
 public:
  struct Timing {
    std::chrono::milliseconds readinessLimit{45000};
    std::chrono::milliseconds readinessPoll{200};
    std::chrono::milliseconds registerLimit{60000};
    std::chrono::milliseconds acceptProbe{2000};
    std::chrono::milliseconds startPortWait{2000};  // after terminating the port's engines
    std::chrono::milliseconds stopPortWait{1500};
    std::chrono::milliseconds ownStopGrace{3000};   // SIGTERM to SIGKILL for our own process
  };
  struct Options {
    // Where config.json lives and the engine runs; empty: the user's
    // Application Support folder with "Ostrel".
    std::string workDir;
    std::string home;  // empty: the user's home folder
    // The executables to try after `which vadro`, in order; empty: defaultCandidates().
    std::vector<std::string> candidates;
    std::string traceURL = service::kTraceURL;  // the strict check of an engine to adopt
    std::optional<Environment> environment;     // the app's environment; nullopt: this process's
    const platform::ToolTable* tools = nullptr;  // null: the system table
    // Diagnostic lines ("[vadro] ..."); null: standard error.
    std::function<void(std::string_view line)> log;
    Timing timing;
  };

  explicit VadroEngine(int socksPort);
  VadroEngine(int socksPort, Options options);
  ~VadroEngine();
  VadroEngine(const VadroEngine&) = delete;
  VadroEngine& operator=(const VadroEngine&) = delete;

  int socksPort() const { return socksPort_; }
  // Ready, and the launched process still runs or the adopted one exists.
  bool isRunning() const;

  // The executable can be found and config.json exists, registering a device
  // when it does not. The stop token kills a running registration.
  Result<void> ensureReady(std::stop_token stop = {});
  Result<std::string> resolveBinary() const;
  // Launches or adopts the SOCKS server and waits for its readiness; does
  // nothing while isRunning(), whatever transport the running one uses.
  Result<void> startSocks(bool http2, std::stop_token stop = {});
  // No process of this manager remains, and engine listeners on the port
  // are gone or stopPortWait has passed. Never fails.
  void stop();
  // Stops the launched or adopted process only.
  void stopProcessOnly();

  // The working folder, created when missing; config.json inside it.
  std::string workDir() const;
  std::string configPath() const;

  // The current run's output: its last line and its last 12 lines.
  std::string lastLine() const;
  std::vector<std::string> recentLines() const;
  std::optional<int32_t> adoptedPid() const;
  // The mode the current run was started for (socks on adoption).
  ConnectionMode activeMode() const;

  // The newest recent line that names a failure, else the last three joined
  // with " | "; lastLine when there are no recent lines.
  static std::string errorHint(std::string_view lastLine, const std::vector<std::string>& recent);
  static bool isBindFailureHint(std::string_view text);
  // The search order after `which`: next to our executable (where the build
  // puts the stand-in), its Resources folder, ~/.local/bin, the two Homebrew
  // folders, and the vendor folders below the current directory.
  static std::vector<std::string> defaultCandidates(const std::string& home);
  static std::optional<std::string> packageVendorVadro();

 private:
  struct Operation;
  Result<void> ensureReadyOp(std::stop_token stop);
  Result<void> registerAccount(std::stop_token stop);
  Result<void> startVadro(ConnectionMode mode, const std::vector<std::string>& args, bool requireSocksAccept,
                          bool preferHttp2, std::stop_token stop);
  Result<void> awaitReadiness(bool requireSocksAccept, std::stop_token stop);
  bool tryAdoptHealthyListener(bool preferHttp2, std::stop_token stop);
  bool probeSocksAccept() const;
  bool probeWarpOnStrict(std::stop_token stop) const;
  void stopProcess();  // opLock_ held
  // Asks the operation under way, if any, to give up.
  void abortOperation();
  void handleOutput(std::string_view chunk);
  void diagnostic(const std::string& line) const;
  Environment engineEnvironment() const;
  const platform::ToolTable& tools() const;
  std::string home() const;

  const int socksPort_;
  const Options options_;

  std::mutex opLock_;
  mutable std::mutex lock_;  // guards every field below
  mutable std::optional<Child> process_;  // mutable: isRunning() reaps an ended one
  std::optional<ProcessHandle> adopted_;
  bool masqueReady_ = false;
  std::string lastLine_;
  std::deque<std::string> recentLines_;
  std::unique_ptr<PipeReader> logPipe_;
  ConnectionMode activeMode_ = ConnectionMode::socks;
  std::optional<std::stop_source> operationStop_;  // of the operation under way
};

}  // namespace ostrel::app
