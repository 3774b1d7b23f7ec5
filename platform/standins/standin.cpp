#include "platform/standins/standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/private_folder.h"
#include "common/text.h"

namespace ostrel::standin {

Result<std::string> simDir() {
  const char* v = std::getenv("OSTREL_SIM_DIR");
  const bool named = v && *v;
  // An empty OSTREL_SIM_DIR counts as unset. The default folder carries the real uid, e.g.
  // /tmp/ostrel-sim-1000 for uid 1000, and only a named folder may stay readable by others.
  std::string dir = named ? v : "/tmp/ostrel-sim-" + std::to_string(getuid());
  auto folder = openPrivateFolder(dir, named ? OthersMay::read : OthersMay::nothing);
  if (!folder) return folder.error().wrap("stand-in folder ");
  return dir;
}

namespace {

// Far above any state or switch a test writes.
constexpr size_t kMaxSimFile = 1 << 20;

void appendLine(const std::string& path, const std::string& line) {
  auto fd = openAppendNoFollow(path, 0644);
  if (!fd) return;
  // The exclusive lock, held until the descriptor closes, keeps lines of concurrent calls from
  // interleaving; a log that cannot be opened or written is skipped without failing the call.
  flock(fd->get(), LOCK_EX);
  (void)writeAll(fd->get(), line + "\n");
}

void applyFailSwitch(const Invocation& inv) {
  // The first line is the match and the rest the output; with no newline the whole text is the
  // match and nothing is printed. "down\nno network\n" with arguments "-n down" prints "no
  // network" and exits 1.
  auto spec = readSimFile(inv, inv.tool + ".fail");
  if (!spec) return;
  std::string text = *spec;
  size_t nl = text.find('\n');
  std::string match = nl == std::string::npos ? text : text.substr(0, nl);
  std::string output = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (!match.empty() && join(inv.args, " ").find(match) == std::string::npos) return;
  std::fputs(output.c_str(), stderr);
  std::exit(1);
}

}  // namespace

std::string jsonText(const nlohmann::json& j, int indent) {
  // Invalid UTF-8 is replaced by U+FFFD instead of throwing, and the default indent of -1 gives
  // one line.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Invocation begin(const char* tool, int argc, char** argv) {
  auto dir = simDir();
  if (!dir) {
    std::fprintf(stderr, "%s: %s\n", tool, dir.error().message().c_str());
    std::exit(1);
  }
  Invocation inv{tool, {}, *dir};
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  // Logging comes before the fail switch, so a call the switch ends is still in the log.
  appendLine(joinPath(inv.simDir, inv.tool + ".log"), jsonText(inv.args));
  applyFailSwitch(inv);
  return inv;
}

UniqueFd StateLock::openLockFile(const Invocation& inv) {
  return UniqueFd(::open(joinPath(inv.simDir, inv.tool + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         0600));
}

StateLock::StateLock(const Invocation& inv) : fd_(openLockFile(inv)) {
  // A lock file that cannot be opened leaves fd_ empty, and the call runs without a lock.
  if (fd_) flock(fd_.get(), LOCK_EX);
}

std::optional<StateLock> StateLock::tryTake(const Invocation& inv) {
  UniqueFd fd = openLockFile(inv);
  // With LOCK_NB a held lock fails at once; an unopened file still yields a StateLock that holds
  // nothing.
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return StateLock(std::move(fd));
}

Result<std::string> readSimFile(const Invocation& inv, const std::string& name) {
  return readRegularFile(joinPath(inv.simDir, name), kMaxSimFile);
}

// Any read failure, not just a missing file, reads as "".
std::string readState(const Invocation& inv, const std::string& name) { return readSimFile(inv, name).valueOr(""); }

Result<void> writeState(const Invocation& inv, const std::string& name, const std::string& data) {
  return writeFileAtomic(joinPath(inv.simDir, name), data, 0644);
}

}  // namespace ostrel::standin
