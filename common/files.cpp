#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/text.h"

namespace ostrel {

namespace {
Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + toLower(std::strerror(err)), err);
}

// Opens for writing without following a final symlink and without blocking on
// a FIFO, then insists on a regular file.
Result<UniqueFd> openRegularForWrite(const std::string& path, int extraFlags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags, mode));
  if (!fd) return errnoError("open", path, errno);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", EINVAL);
  int fl = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
}  // namespace

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW answers a link with ELOOP, whose text would mislead.
  if (!fd && errno == ELOOP) return Error("open " + path + ": not a regular file", ELOOP);
  if (!fd) return errnoError("open", path, errno);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", EINVAL);
  auto tooLarge = [&] { return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", path, errno);
    if (n == 0) return out;
    // The file may grow while we read it.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory", ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/")
    if (auto s = mkdirAll(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path, errno);
  return {};
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("write: ") + toLower(std::strerror(errno)), errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = openRegularForWrite(path, 0, mode);
  if (!fd) return fd.error();
  if (ftruncate(fd->get(), 0) != 0) return errnoError("truncate", path, errno);
  if (auto s = writeAll(fd->get(), data); !s) return Error("write " + path + ": " + s.error().message(), s.error().code());
  return {};
}

Result<UniqueFd> openAppendNoFollow(const std::string& path, mode_t mode) {
  return openRegularForWrite(path, O_APPEND, mode);
}

namespace {

// The temporary file gets mode and, when owner is set, that owner (kept
// when we may not give it away).
Result<void> replaceAtomic(const std::string& path, std::string_view data, mode_t mode,
                           std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string tmpl = joinPath(dirName(path), "." + baseName(path) + ".tmp-XXXXXX");
  UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return errnoError("create temporary file for", path, errno);
  auto fail = [&](Error e) {
    ::unlink(tmpl.c_str());
    return e;
  };
  if (fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod", tmpl, errno));
  if (owner && fchown(fd.get(), owner->first, owner->second) != 0) { /* not ours to give: keep ours */ }
  if (auto s = writeAll(fd.get(), data); !s) return fail(Error("write " + tmpl + ": " + s.error().message()));
  if (fsync(fd.get()) != 0) return fail(errnoError("sync", tmpl, errno));
  fd.reset();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errnoError("rename", path, errno));
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old{};
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) owner = {old.st_uid, old.st_gid};
  return replaceAtomic(path, data, mode, owner);
}

Result<void> rewriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old{};
  if (::lstat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return errnoError("stat", path, errno);
    return replaceAtomic(path, data, mode, std::nullopt);
  }
  if (!S_ISREG(old.st_mode)) return Error("replace " + path + ": not a regular file", EINVAL);
  return replaceAtomic(path, data, old.st_mode & 0777, std::pair{old.st_uid, old.st_gid});
}

}  // namespace ostrel
