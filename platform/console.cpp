/*
 * Reads the owner of a device node with stat and looks up password-database entries through the
 * reentrant getpw*_r calls. A shared helper sizes a scratch buffer from sysconf, grows it on
 * ERANGE, and returns the entry by value. The strings in that entry point into the caller's
 * buffer, so the buffer must outlive any use of them.
 */
#include "platform/console.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ostrel::platform {

ConsoleIds consoleIds(const std::string& device) {
  struct stat st{};
  // A failed stat gives (0, 0), which cannot be told apart from a device owned by root.
  if (::stat(device.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

namespace {
template <class Lookup>
std::optional<passwd> lookup(std::vector<char>& buf, Lookup&& call) {
  passwd pw{};
  passwd* found = nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf reports no limit (-1), the buffer starts at 16384 bytes.
  buf.resize(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    int rc = call(&pw, buf.data(), buf.size(), &found);
    // Doubling goes 16384, 32768 and so on up to 1 MiB. An ERANGE at that size falls through as a
    // failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // rc 0 with no entry means the id or name is not in the database.
    if (rc != 0 || !found) return std::nullopt;
    return pw;
  }
}
}  // namespace

std::string consoleUserName(const std::string& device) {
  struct stat st{};
  if (::stat(device.c_str(), &st) != 0) return "";
  std::vector<char> buf;
  auto pw = lookup(buf, [&](passwd* p, char* b, size_t n, passwd** r) { return getpwuid_r(st.st_uid, p, b, n, r); });
  // stat -f %Su prints the numeric id when the user has no name.
  return pw && pw->pw_name ? std::string(pw->pw_name) : std::to_string(st.st_uid);
}

std::optional<std::string> userHome(const std::string& name) {
  std::vector<char> buf;
  auto pw = lookup(buf, [&](passwd* p, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), p, b, n, r); });
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
  return std::string(pw->pw_dir);
}

}  // namespace ostrel::platform
