// config.yml, the daemon's configuration: the daemon reads it, the daemon and
// the app write it. Both read it through one reader, and neither writer
// leaves there what that reader refuses, or every setting in the file would
// be lost to the daemon.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

#include "common/result.h"

namespace ostrel {

// Far beyond any real config.yml; a larger file is not one.
inline constexpr size_t kMaxConfigYmlBytes = 1024 * 1024;
// Values (scalars, lists and mappings, keys included) in one file: far
// beyond any real one, and a bound on the tree, each of whose values costs
// hundreds of bytes however short its text.
inline constexpr size_t kMaxConfigYmlValues = 65536;

// The text as a YAML tree that holds no more than the text itself: an alias
// is refused (the app and the daemon write none, and one can stand for any
// number of copies of a large value), and so are more than
// kMaxConfigYmlValues values and a NUL, which YAML cannot hold. Only the
// first document is read. Error texts name the place: "yaml: line 3,
// column 7: an alias, refused".
Result<YAML::Node> loadConfigYml(const std::string& text);

// Whether text may be written at path as config.yml: no larger than a read
// takes, and read back whole by loadConfigYml.
Result<void> configYmlFits(const std::string& path, const std::string& text);

}  // namespace ostrel
