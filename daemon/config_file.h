// The daemon's YAML configuration, config.yml. Every reader loads it afresh;
// every writer rewrites it whole in a fixed layout and puts it in place by
// rename, so a reader sees the old file or the new one, never a part.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_yml.h"
#include "common/files.h"
#include "common/result.h"

namespace ostrel::daemon {

struct Daemon;

struct FileConfig {
  struct DNSSettings {
    std::string Mode;
    std::string Custom;
    std::string Profile;
    std::string Device;
    bool operator==(const DNSSettings&) const = default;
  };
  DNSSettings DNS;
  bool HTTP2 = false;
  std::string NAT64Prefix;
  bool ChinaDirect = false;
  std::vector<std::string> Excludes;

  bool operator==(const FileConfig&) const = default;
};

// A load that tells the two ways a file can fail: readError when it is there
// but cannot be read (not a regular file, larger than kMaxConfigYmlBytes, a
// link on the way; the record is empty),
// decodeError when it does not decode whole (the record holds what did).
// A missing file is neither.
struct LoadedConfig {
  FileConfig cfg;
  std::optional<Error> readError;
  std::optional<Error> decodeError;
};
LoadedConfig loadFileConfig(const std::string& path);

// What was decoded, and the error when the file could not be read or decoded
// whole (a missing file is no error). Fields of the wrong type stay empty.
std::pair<FileConfig, std::optional<Error>> loadFileConfigE(const std::string& path);
// Read by loadConfigYml: a file with an alias or with too many values does
// not decode. Decoding errors name the line (and column) they were found at.
FileConfig decodeFileConfig(const std::string& text, std::optional<Error>* error = nullptr);
std::string encodeFileConfig(const FileConfig& cfg);
// Writes the whole file; an existing file keeps its owner and mode. A record
// that would make a file a load refuses (too large, too many values) is
// refused, the file left as it was.
Result<void> saveFileConfig(const std::string& path, const FileConfig& cfg);

// Edits a record; false when there is nothing to write, an error to refuse.
using ConfigChange = std::function<Result<bool>(FileConfig&)>;

struct ConfigRewrite {
  FileConfig cfg;                    // as written, or as read when nothing was
  std::optional<Error> decodeError;  // the old file's
  std::string keptAs;                // where the old file was kept, if it was
};

// One load-change-save. Nothing is written over a file that is there but
// cannot be read, nor a file larger than a load reads. A file that does not
// decode whole is kept first beside it as "<name>.bad", or ".bad.1", ".bad.2"
// and so on when that name is taken, so that what the record could not hold
// is not lost: a file kept before is never replaced.
Result<ConfigRewrite> rewriteFileConfig(const std::string& path, const ConfigChange& change);

// The exclude rules as changes: an entry is stored trimmed and once; a
// default route is refused (its clean-up would delete the machine's own).
// A removal always rewrites, also when nothing was removed.
Result<bool> addExcludeTo(FileConfig& cfg, const std::string& entry);
Result<bool> removeExcludeFrom(FileConfig& cfg, const std::string& entry);
Result<void> addExclude(const std::string& path, const std::string& entry);
Result<void> removeExclude(const std::string& path, const std::string& entry);

// The folder of the configuration file, where the daemon keeps its side
// files too, opened without following a link the user may have planted on
// the way (openFolderSafely); a refusal is logged, and nothing at all is
// there when it is missing.
std::optional<Folder> openSideFolder(const Daemon& d);

// An IP address or a CIDR network (trimmed, not empty); other entries are domains.
bool isIPorCIDR(const std::string& entry);

}  // namespace ostrel::daemon
