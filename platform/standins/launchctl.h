// The launchctl stand-in: launchd's system domain for the jobs the app
// installs. bootstrap reads a job's property list and starts its program,
// bootout stops it, kickstart -k restarts it, setenv sets a variable for
// every job started from then on. Each running job has a keeper
// process (standing in for launchd) that is the program's parent: it sends
// the program's output to the job's StandardOutPath and StandardErrorPath,
// forwards SIGTERM to it and reaps it. A job whose KeepAlive is true is
// started again by its keeper whenever its program exits, however it ended,
// but no sooner than launchd's throttle (10 s) after its last start, so that
// a program that fails at once does not spin; OSTREL_LAUNCHD_THROTTLE_MS,
// of the stand-in machine (read where a keeper starts), shortens it for
// tests. bootout ends such a job for good, a pending restart included;
// kickstart -k restarts it at once, and kickstart starts one that waits for
// its throttle at once. Any other job, or one whose KeepAlive is
// launchd's dictionary of conditions (not emulated), stays down once its
// program exits, until the next kickstart.
//
// As under launchd, a job's environment is not its caller's: it is PATH, the
// stand-in machine's own variables (OSTREL_SIM_DIR, OSTREL_STANDIN_DIR: the
// folder of the stand-ins), a sanitized build's options, the domain's
// variables (setenv) and last the plist's EnvironmentVariables. So a job runs
// the same whoever bootstraps or kickstarts it. Its working folder is "/".
//
// State in OSTREL_SIM_DIR: "launchctl.<label>.job", the plist path and the
// keeper's and the program's pids with their start times, so that a pid the
// kernel has given to another process is never signalled (a keeper records
// each program it starts again, under the state lock, while the job is still
// its own);
// "launchctl.environment", the domain's variables.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/standins/standin.h"

namespace ostrel::standin::launchctl {

struct JobSpec {
  std::string label;
  std::vector<std::string> programArguments;
  std::string standardOutPath;
  std::string standardErrorPath;
  bool runAtLoad = false;
  bool keepAlive = false;
  std::vector<std::pair<std::string, std::string>> environmentVariables;
};

struct JobState {
  std::string plist;
  pid_t keeper = 0;
  unsigned long long keeperStart = 0;
  pid_t pid = 0;
  unsigned long long pidStart = 0;
};

Result<JobSpec> readJobSpec(const std::string& plistPath);

std::optional<JobState> loadJob(const Invocation& inv, const std::string& label);
Result<void> saveJob(const Invocation& inv, const std::string& label, const JobState& state);
void forgetJob(const Invocation& inv, const std::string& label);

Result<void> setDomainVariable(const Invocation& inv, const std::string& key, const std::string& value);
// Starts the keeper and the program with the domain's environment for a
// job (not the caller's); fills keeper and pid.
Result<void> startJob(const Invocation& inv, const JobSpec& spec, JobState& state);
// Stops the program and its keeper, waiting for both (bounded).
void stopJob(JobState& state);
// The program runs, under its keeper (not: waiting for a restart).
bool isRunning(const JobState& state);

}  // namespace ostrel::standin::launchctl
