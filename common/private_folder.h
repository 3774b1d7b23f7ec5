// A folder of this account's own in a place other accounts can write to too
// (/tmp, a runtime folder): whoever makes a name there first owns it, so a
// folder found there is used only when it is a real folder, this account's,
// and closed to others' writes.
#pragma once

#include <string>

#include "common/files.h"
#include "common/result.h"

namespace ostrel {

enum class OthersMay { nothing, read };

// The folder at path, made with mode 0700 when missing (its missing parents
// as openFolderSafely makes them). Refused, with a text that says why (the
// path first): a symbolic link, the folder itself included; anything but a
// folder; a folder another account owns; one that others may write to; and
// with OthersMay::nothing, one that others may enter or read at all.
Result<Folder> openPrivateFolder(const std::string& path, OthersMay others);

}  // namespace ostrel
