/*
 * Opens a folder meant for this account alone, creating it when missing, and checks it only
 * through descriptors. The parent is opened with openFolderSafely, the folder is made and opened
 * relative to that descriptor without following a link, and owner and mode are then read from the
 * open descriptor, so the checks describe the folder that is returned. Each refusal names the path
 * first and carries an errno value as its code.
 */
#include "common/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace ostrel {

namespace {

Error refusal(const std::string& path, const std::string& why, int code) {
  return Error(path + ": " + why, code);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<Folder> openPrivateFolder(const std::string& path, OthersMay others) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parentPath = dirName(trimmed);
  std::string name = baseName(trimmed);
  // With no real last component, the path itself becomes the parent and "." the folder: "/tmp/.."
  // opens "/tmp/.." and then "." in it, so mkdirat only meets EEXIST.
  if (name == "." || name == ".." || name == "/") {
    parentPath = trimmed;
    name = ".";
  }
  auto parent = openFolderSafely(parentPath, 0700);
  if (!parent) return parent.error().wrap(path + ": ");
  // An existing entry is not an error here; the open and the checks below decide whether it is
  // usable.
  if (::mkdirat(parent->fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return refusal(path, "mkdir: " + toLower(std::strerror(errno)), errno);
  UniqueFd fd(::openat(parent->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    // The open failed with O_NOFOLLOW; a look at the entry without following it tells a link apart
    // from other failures.
    struct stat link{};
    if (::fstatat(parent->fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
      return refusal(path, "a symbolic link, refused", ELOOP);
    return refusal(path, err == ENOTDIR ? "not a folder" : toLower(std::strerror(err)), err);
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return refusal(path, toLower(std::strerror(errno)), errno);
  if (st.st_uid != ::geteuid())
    return refusal(path,
                   "owned by another account (uid " + std::to_string(st.st_uid) + ", this one is uid " +
                       std::to_string(::geteuid()) + "), refused",
                   EPERM);
  // OthersMay::read refuses group or other write bits (022), nothing refuses every group and other
  // bit (077): mode 0755 passes read but fails nothing.
  const mode_t closed = others == OthersMay::nothing ? 077 : 022;
  if ((st.st_mode & closed) != 0)
    return refusal(path,
                   "mode " + modeText(st.st_mode) + " lets other accounts " +
                       (others == OthersMay::nothing ? "in" : "write to it") + ", refused",
                   EACCES);
  return Folder{std::move(fd), path};
}

}  // namespace ostrel
