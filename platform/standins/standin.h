// Shared frame of the stand-ins for the macOS tools. Each stand-in keeps its
// state in the folder named by OSTREL_SIM_DIR (by default a private folder
// of the account under /tmp, see simDir), appends every argument list it
// gets to <tool>.log there (one JSON array per line, bytes that are not
// UTF-8 written as U+FFFD), and fails on demand: when <tool>.fail is a
// regular file whose first line is empty or occurs in the arguments joined by
// blanks, the rest of the file goes to standard error and the tool exits with
// status 1.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel::standin {

struct Invocation {
  std::string tool;
  std::vector<std::string> args;  // argv[1..]
  std::string simDir;
};

// Logs the call, applies the failure switch (may exit), and returns the call.
// A folder simDir refuses ends the call first, with status 1 and the reason.
Invocation begin(const char* tool, int argc, char** argv);

// The text of j, for logs and state files. Arguments are bytes, and JSON
// holds text: bytes that are not UTF-8 become U+FFFD rather than an abort.
std::string jsonText(const nlohmann::json& j, int indent = -1);

// The folder of the stand-in machine, made when missing: OSTREL_SIM_DIR, or
// /tmp/ostrel-sim-<uid>. Anyone may make that name first, so it is used only
// as a real folder of this account's with mode 0700; a named one is the
// caller's choice and may be open to reading, but is still no link and
// nothing that another account owns or may write to.
Result<std::string> simDir();

// Holds an exclusive lock on the tool's state for the life of the object, so
// that concurrent calls see each other's changes whole.
class StateLock {
 public:
  explicit StateLock(const Invocation& inv);
  // The lock, or nothing while someone else holds it, without waiting. As
  // for the waiting form, a lock file that cannot be opened locks nothing.
  static std::optional<StateLock> tryTake(const Invocation& inv);

 private:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  static UniqueFd openLockFile(const Invocation& inv);

  UniqueFd fd_;
};

// A file of the sim folder, read within a bound: a link, a FIFO or a device
// planted there can neither hold a stand-in up nor grow it without end.
Result<std::string> readSimFile(const Invocation& inv, const std::string& name);

// State files inside the sim folder; a missing file reads as "", and so does
// one readSimFile refuses.
std::string readState(const Invocation& inv, const std::string& name);
Result<void> writeState(const Invocation& inv, const std::string& name, const std::string& data);

}  // namespace ostrel::standin
