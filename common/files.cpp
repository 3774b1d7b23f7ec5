#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "common/text.h"

namespace ostrel {

namespace {
Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + toLower(std::strerror(err)), err);
}

// A file by a name relative to dirfd (AT_FDCWD for a path), and its path as
// error texts show it.
struct Place {
  int dirfd = AT_FDCWD;
  std::string rel;
  std::string path;
};

Place placeOf(const std::string& path) { return {AT_FDCWD, path, path}; }
Place placeIn(const Folder& dir, const std::string& name) { return {dir.fd.get(), name, joinPath(dir.path, name)}; }

// Whether only root and this process's own user can change what a folder
// holds: the links in it are then its owner's, and safe to follow.
bool onlyOursToChange(const struct stat& st) {
  bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file that someone else may have put in its folder, as a link to a file
// of any account on the volume: it is ours to read or write only when it has
// no other name and belongs to us or to the folder's owner.
Result<void> oursToUseInPlace(const Place& at, const struct stat& st) {
  struct stat folder{};
  bool known = ::fstatat(at.dirfd, dirName(at.rel).c_str(), &folder, 0) == 0;
  if (known && onlyOursToChange(folder)) return {};
  if (st.st_nlink > 1) return Error("open " + at.path + ": more than one link, refused", EMLINK);
  if (st.st_uid != ::geteuid() && (!known || st.st_uid != folder.st_uid))
    return Error("open " + at.path + ": belongs to another account, refused", EPERM);
  return {};
}

// Opens for writing without following a final symlink and without blocking on
// a FIFO, then insists on a regular file that is ours to write in place.
Result<UniqueFd> openRegularForWrite(const Place& at, int extraFlags, mode_t mode) {
  const std::string& path = at.path;
  UniqueFd fd(::openat(at.dirfd, at.rel.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags,
                       mode));
  // O_NOFOLLOW answers a link with ELOOP, whose text would mislead.
  if (!fd && errno == ELOOP) return Error("open " + path + ": not a regular file", ELOOP);
  if (!fd) return errnoError("open", path, errno);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", EINVAL);
  if (auto ours = oursToUseInPlace(at, st); !ours) return ours.error();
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

namespace {

Result<std::string> readRegularAt(const Place& at, size_t maxBytes) {
  const std::string& path = at.path;
  UniqueFd fd(::openat(at.dirfd, at.rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW answers a link with ELOOP, whose text would mislead.
  if (!fd && errno == ELOOP) return Error("open " + path + ": not a regular file", ELOOP);
  if (!fd) return errnoError("open", path, errno);
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file", EINVAL);
  // A second name of a file only root may read would show it to whoever planted it.
  if (auto ours = oursToUseInPlace(at, st); !ours) return ours.error();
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

}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  return readRegularAt(placeOf(path), maxBytes);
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
  auto fd = openRegularForWrite(placeOf(path), 0, mode);
  if (!fd) return fd.error();
  if (ftruncate(fd->get(), 0) != 0) return errnoError("truncate", path, errno);
  if (auto s = writeAll(fd->get(), data); !s) return Error("write " + path + ": " + s.error().message(), s.error().code());
  return {};
}

Result<UniqueFd> openAppendNoFollow(const std::string& path, mode_t mode) {
  return openRegularForWrite(placeOf(path), O_APPEND, mode);
}

namespace {

// The temporary file gets mode and, when owner is set, that owner (kept
// when we may not give it away).
// A new file beside at, by a name no one else uses, with mode 0600.
Result<UniqueFd> createTemporary(const Place& at, std::string& rel) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rng;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kLetters[rng() % (sizeof kLetters - 1)];
    rel = joinPath(dirName(at.rel), "." + baseName(at.rel) + ".tmp-" + suffix);
    UniqueFd fd(::openat(at.dirfd, rel.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  return errnoError("create temporary file for", at.path, errno);
}

Result<void> replaceAtomic(const Place& at, std::string_view data, mode_t mode,
                           std::optional<std::pair<uid_t, gid_t>> owner) {
  const std::string& path = at.path;
  std::string rel;
  auto created = createTemporary(at, rel);
  if (!created) return created.error();
  UniqueFd fd = std::move(*created);
  const std::string tmpl = joinPath(dirName(path), baseName(rel));
  auto fail = [&](Error e) {
    ::unlinkat(at.dirfd, rel.c_str(), 0);
    return e;
  };
  if (fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod", tmpl, errno));
  if (owner && fchown(fd.get(), owner->first, owner->second) != 0) { /* not ours to give: keep ours */ }
  if (auto s = writeAll(fd.get(), data); !s) return fail(Error("write " + tmpl + ": " + s.error().message()));
  if (fsync(fd.get()) != 0) return fail(errnoError("sync", tmpl, errno));
  fd.reset();
  if (::renameat(at.dirfd, rel.c_str(), at.dirfd, at.rel.c_str()) != 0) return fail(errnoError("rename", path, errno));
  return {};
}

// The owner a replacement keeps: the old file's, unless someone else may have
// put that file there (a second name of another account's file), in which
// case the folder's owner, never the account the planted file belongs to.
std::optional<std::pair<uid_t, gid_t>> ownerToKeep(const Place& at, const struct stat& old) {
  if (oursToUseInPlace(at, old)) return std::pair{old.st_uid, old.st_gid};
  struct stat folder{};
  if (::fstatat(at.dirfd, dirName(at.rel).c_str(), &folder, 0) == 0) return std::pair{folder.st_uid, folder.st_gid};
  return std::nullopt;
}

Result<void> writeAtomicAt(const Place& at, std::string_view data, mode_t mode) {
  struct stat old{};
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (::fstatat(at.dirfd, at.rel.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    owner = ownerToKeep(at, old);
  return replaceAtomic(at, data, mode, owner);
}

Result<void> rewriteAtomicAt(const Place& at, std::string_view data, mode_t mode) {
  struct stat old{};
  if (::fstatat(at.dirfd, at.rel.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errnoError("stat", at.path, errno);
    return replaceAtomic(at, data, mode, std::nullopt);
  }
  if (!S_ISREG(old.st_mode)) return Error("replace " + at.path + ": not a regular file", EINVAL);
  return replaceAtomic(at, data, old.st_mode & 0777, ownerToKeep(at, old));
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomicAt(placeOf(path), data, mode);
}

Result<void> rewriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return rewriteAtomicAt(placeOf(path), data, mode);
}

bool onlyOursToChange(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && onlyOursToChange(st);
}

namespace {

// The folder `name` in dir, made when missing and createMode is set. A link
// is followed only in a folder that is ours; a link answers O_NOFOLLOW with
// ENOTDIR or ELOOP, whose texts would mislead.
Result<UniqueFd> openFolderIn(int dir, const std::string& name, const std::string& shown, bool follow,
                              std::optional<mode_t> createMode) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dir, name.c_str(), flags));
  if (!fd && errno == ENOENT && createMode) {
    if (::mkdirat(dir, name.c_str(), *createMode) != 0 && errno != EEXIST) return errnoError("mkdir", shown, errno);
    fd = UniqueFd(::openat(dir, name.c_str(), flags));
  }
  if (fd) return fd;
  int err = errno;
  struct stat st{};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error("open folder " + shown + ": a symbolic link, refused", ELOOP);
  return errnoError("open folder", shown, err);
}

}  // namespace

Result<Folder> openFolderSafely(const std::string& path, std::optional<mode_t> createMode) {
  const bool absolute = path.starts_with('/');
  UniqueFd fd(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoError("open folder", absolute ? "/" : ".", errno);
  bool ours = onlyOursToChange(fd.get());
  std::string shown = absolute ? "/" : "";
  for (const auto& name : split(path, '/')) {
    if (name.empty() || name == ".") continue;
    shown = shown.empty() ? name : joinPath(shown, name);
    // Up from a folder reached by name is wherever that folder was moved.
    if (!ours && name == "..") return Error("open folder " + shown + ": a parent reference, refused", EINVAL);
    auto next = openFolderIn(fd.get(), name, shown, ours, createMode);
    if (!next) return next.error();
    fd = std::move(*next);
    // Below a folder that is not ours, nothing is: the user may move it.
    ours = ours && onlyOursToChange(fd.get());
  }
  return Folder{std::move(fd), path};
}

Result<std::string> readRegularFile(const Folder& dir, const std::string& name, size_t maxBytes) {
  return readRegularAt(placeIn(dir, name), maxBytes);
}

Result<void> writeFileAtomic(const Folder& dir, const std::string& name, std::string_view data, mode_t mode) {
  return writeAtomicAt(placeIn(dir, name), data, mode);
}

Result<void> rewriteFileAtomic(const Folder& dir, const std::string& name, std::string_view data, mode_t mode) {
  return rewriteAtomicAt(placeIn(dir, name), data, mode);
}

Result<UniqueFd> openAppendNoFollow(const Folder& dir, const std::string& name, mode_t mode) {
  return openRegularForWrite(placeIn(dir, name), O_APPEND, mode);
}

Result<std::string> readRegularFileSafely(const std::string& path, size_t maxBytes) {
  auto dir = openFolderSafely(dirName(path));
  if (!dir) return dir.error();
  return readRegularFile(*dir, baseName(path), maxBytes);
}

}  // namespace ostrel
