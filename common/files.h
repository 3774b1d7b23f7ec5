// File access that is safe for a root process working in folders a user owns:
// no write ever follows a symbolic link or writes into anything but a regular
// file, and replacements are atomic where the format allows it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel {

enum FileErrorCode { kFileNotFound = 2 /* ENOENT */ };

// The whole file; Error::code() is the errno (kFileNotFound when missing).
Result<std::string> readFile(const std::string& path);

// A file a user may have planted: never follows a final symbolic link, never
// blocks on a FIFO or a device, refuses anything but a regular file and
// anything longer than maxBytes (Error::code() EFBIG), and, in a folder that
// another account may change, what writeFileInPlace refuses there (a second
// name of any file of the volume, a third account's file). Error::code() is
// the errno otherwise (kFileNotFound when missing).
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// Creates path and its missing parents with mode (like mkdir -p).
Result<void> mkdirAll(const std::string& path, mode_t mode);

// Rewrites a file in place (keeping its owner and mode), creating it with
// mode when missing. Refuses a symbolic link and anything but a regular file.
// In a folder that another account may change it also refuses a file with
// more than one link (Error::code() EMLINK), which may be any file of the
// volume, and one that belongs neither to us nor to the folder's owner
// (EPERM).
Result<void> writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Opens a file for appending, creating it with mode; same refusals.
Result<UniqueFd> openAppendNoFollow(const std::string& path, mode_t mode);

// Writes a temporary file in the same folder, syncs it and renames it over
// path, so readers see the old or the new content, never a part. The new
// file gets mode; an existing file's owner is kept when we may set it.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Replaces a file that others write too, atomically as writeFileAtomic does:
// an existing file keeps its owner and mode (mode is for a new one), and
// anything at path but a regular file is refused, so a link is neither
// followed nor replaced.
Result<void> rewriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<void> writeAll(int fd, std::string_view data);

// An open folder. Files in it are read, created and renamed by names
// relative to it, so that the folder cannot be swapped for a link between
// one step and the next.
struct Folder {
  UniqueFd fd;
  std::string path;
};

// Opens the folder at path so that no link planted on the way is followed.
// The folders that only root (or this process's own user) can change are
// passed as the system resolves them, links included: whatever is in them
// was put there by their owner. From the first folder that anyone else may
// change (a user's home, /tmp) on, every folder is opened by name relative
// to the one before without following a link, and ".." is refused. With
// createMode, a missing folder is made in the one before it, so that nothing
// is made where a link points.
// Error::code() is the errno: ELOOP for a link (the text names it and says
// it was refused), ENOTDIR for anything else that is no folder,
// kFileNotFound when a folder is missing.
Result<Folder> openFolderSafely(const std::string& path, std::optional<mode_t> createMode = std::nullopt);

// Whether only root and this process's own user can change what the folder
// open at fd holds: nobody else can swap a file in it between a check and a
// use.
bool onlyOursToChange(int fd);

// The functions above for the file `name` in a folder opened so.
Result<std::string> readRegularFile(const Folder& dir, const std::string& name, size_t maxBytes);
Result<void> writeFileAtomic(const Folder& dir, const std::string& name, std::string_view data, mode_t mode);
Result<void> rewriteFileAtomic(const Folder& dir, const std::string& name, std::string_view data, mode_t mode);
Result<UniqueFd> openAppendNoFollow(const Folder& dir, const std::string& name, mode_t mode);

// readRegularFile for a file whose folders may be a user's: its folder is
// opened with openFolderSafely.
Result<std::string> readRegularFileSafely(const std::string& path, size_t maxBytes);

}  // namespace ostrel
