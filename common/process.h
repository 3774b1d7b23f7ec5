// Running outside programs: always an argument list, never a shell.
//
// runProcess() runs a program to its end and collects its output, with an
// optional time limit after which the child (and its process group) is killed;
// a child that writes more than the output limit is killed the same way.
// Child is a started process that the caller drives: pipes, signals, and one
// reap. Signals go through a pidfd, so a reaped pid is never signalled again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel {

// A process environment as "KEY=VALUE" entries.
using Environment = std::vector<std::string>;

Environment currentEnvironment();
// Sets key, dropping every other entry of the same key: glibc's getenv reads
// the first of duplicate entries, so "the later entry wins" cannot be relied on.
void setEnv(Environment& env, std::string_view key, std::string_view value);
void unsetEnv(Environment& env, std::string_view key);
std::optional<std::string> getEnv(const Environment& env, std::string_view key);

// Text of a wait status in Go's words: "exit status 2", "signal: killed".
std::string describeWaitStatus(int status);

// Codes of Child::spawn's failures to make the pipe of one stream.
enum ChildPipeErrorCode { kStdinPipeFailed = 0x4301, kStdoutPipeFailed, kStderrPipeFailed };

class Child {
 public:
  enum class Stream { Inherit, Pipe, Null, ToStdout };
  struct Options {
    std::optional<Environment> environment;  // nullopt: inherit ours
    Stream in = Stream::Null;
    Stream out = Stream::Pipe;
    Stream err = Stream::Pipe;  // ToStdout merges it into the stdout pipe
    std::string workingDirectory;
    bool newProcessGroup = false;
  };

  // Starts program (looked up in PATH when it has no slash) with args (argv[1..]).
  // A pipe that cannot be made fails with its stream's ChildPipeErrorCode.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                             const Options& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_.get(); }
  int stdoutFd() const { return out_.get(); }
  int stderrFd() const { return err_.get(); }
  void closeStdin() { in_.reset(); }
  UniqueFd takeStdout() { return std::move(out_); }
  UniqueFd takeStderr() { return std::move(err_); }

  // Sends sig unless the child was reaped already; to the whole group when
  // the child leads one and group is true.
  bool signal(int sig, bool group = false);
  // Reaps the child when it has ended; returns its wait status then.
  std::optional<int> tryWait();
  // Waits at most timeout (forever when nullopt) for the end; reaps it.
  std::optional<int> waitFor(std::optional<std::chrono::milliseconds> timeout);
  int wait() { return *waitFor(std::nullopt); }
  bool reaped() const;
  std::optional<int> exitStatus() const;

 private:
  Child() = default;
  void killAndReap();

  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd pidfd_, in_, out_, err_;
  mutable std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::optional<int> status_;
};

enum class OutputMode {
  Combined,    // stdout and stderr in one text, as they arrive
  Separate,    // each in its own text
  StdoutOnly,  // stderr discarded
};

// What runProcess keeps of each stream unless told otherwise: far more than
// any tool we run prints, far less than a runaway child could.
inline constexpr size_t kDefaultOutputLimit = size_t{16} << 20;

struct RunOptions {
  OutputMode output = OutputMode::Combined;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<Environment> environment;
  std::optional<std::string> input;  // written to stdin, then closed
  std::string workingDirectory;
  std::stop_token stop;  // a stop request kills the child like a time-out
  // The most bytes kept of each collected text; one byte more kills the
  // child and its group, and the text keeps its first outputLimit bytes.
  size_t outputLimit = kDefaultOutputLimit;
};

struct RunResult {
  std::string out;  // stdout, or both streams for OutputMode::Combined
  std::string err;  // stderr for OutputMode::Separate
  std::string startError;  // non-empty when the program did not start
  std::optional<int> waitStatus;
  bool timedOut = false;
  bool cancelled = false;
  bool outputCut = false;  // killed for writing beyond the output limit
  std::chrono::milliseconds timeLimit{0};  // the options' time-out, when one was set
  size_t outputLimit = 0;                  // the options' output limit

  bool started() const { return startError.empty(); }
  bool success() const;
  std::optional<int> exitCode() const;  // when it exited normally
  // Why it did not succeed: the start error, "exit status N", "signal: killed",
  // "timed out after 3s" (killed at the time limit), "signal: killed (output
  // beyond N bytes)"; empty on success.
  std::string failureText() const;
};

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

}  // namespace ostrel
