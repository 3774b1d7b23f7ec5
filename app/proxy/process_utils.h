// Process and port utilities for the engine's SOCKS port: which processes
// listen on a TCP port (lsof), a process's command line (ps), a two-step end
// of an engine process, a wait for a free port, and a program's path (which).
// The tools are found through the tool table and run with an argument list;
// every failure is folded into the result, and every run is time-limited.
//
// An engine process is recognised only by its command line: it holds
// "vadro" in any letter case. terminatePid() signals nothing else, never
// this process, and reaches the process through a pidfd opened before the
// command line is read, so a pid reused in between is never hit. Nor does
// it signal a process of another account, however it is named: where lsof
// sees every account's sockets (the app run as root), another account may
// listen on the port first.
//
// All functions block their caller and share no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "platform/tools.h"

namespace ostrel::app {

// The pids that lsof names as listening on the TCP port, in its order; empty
// when lsof cannot run, ends with a non-zero status (nothing matched) or
// prints nothing usable.
std::vector<int32_t> listenerPids(int port, const platform::ToolTable& tools = platform::ToolTable::system());

// The command line as ps prints it (not trimmed), or empty text when the
// process is gone or ps fails.
std::string processArgs(int32_t pid, const platform::ToolTable& tools = platform::ToolTable::system());

// Whether a command line is the engine's.
bool isEngineCommandLine(std::string_view args);

// SIGTERM, up to 20 checks 50 ms apart, then SIGKILL and up to 20 more
// checks; returns as soon as the process is gone. Does nothing for our own
// pid, for ids below 1, or when the command line is not the engine's; an
// engine of another account is left alone with a line on standard error
// ("[vadro] skip terminate pid=N: " and the reason).
void terminatePid(int32_t pid, const platform::ToolTable& tools = platform::ToolTable::system());

// Returns once no process listens on the port or the time-out has passed
// (a time-out of zero returns at once); callers that need to know which ask
// listenerPids() again.
void waitUntilPortFree(int port, std::chrono::milliseconds timeout,
                       const platform::ToolTable& tools = platform::ToolTable::system());

// terminatePid() on every engine process listening on the port, then
// waitUntilPortFree() with wait. Processes of other programs keep the port.
void clearEnginePort(int port, std::chrono::milliseconds wait,
                     const platform::ToolTable& tools = platform::ToolTable::system());

// The path that which prints for the program, trimmed; none on any failure.
std::optional<std::string> which(std::string_view program,
                                 const platform::ToolTable& tools = platform::ToolTable::system());

// A process that need not be our child, reached through a pidfd, so that a
// reused pid is never taken for it. Exit is seen at once, zombies included.
class ProcessHandle {
 public:
  // None when the process no longer exists.
  static std::optional<ProcessHandle> open(int32_t pid);

  int32_t pid() const { return pid_; }
  bool alive() const;
  // The user ids the process runs as, read while the handle still names a
  // live process, so that they are its own and not those of a later process
  // under the same id; none once it is gone or when they cannot be read.
  struct Owner {
    uid_t real;
    uid_t effective;
  };
  std::optional<Owner> owner() const;
  bool signal(int sig) const;
  // True once the process has exited, waiting at most limit.
  bool waitExit(std::chrono::milliseconds limit) const;

 private:
  ProcessHandle(int32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int32_t pid_;
  UniqueFd pidfd_;  // invalid where the kernel has no pidfds: plain kill(2) then
};

// Why the process is not of this process's account, to be neither adopted
// nor ended: "owner mismatch (want=U have=V)", with " euid=E" when its
// effective id is not its real one (a set-user-id program acts as its file's
// owner), or "owner unknown". None when both ids are ours.
std::optional<std::string> notOurAccount(const ProcessHandle& process);

// The two steps of terminatePid() on a process already opened; the command
// line is read again first, and the owner checked.
void terminateProcess(const ProcessHandle& process,
                      const platform::ToolTable& tools = platform::ToolTable::system());

}  // namespace ostrel::app
