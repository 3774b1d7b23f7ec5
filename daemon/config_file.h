// The daemon's YAML configuration, config.yml. Every reader loads it afresh;
// every writer rewrites it whole, in place, in a fixed layout.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ostrel::daemon {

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

// What was decoded, and the error when the file could not be read or decoded
// whole (a missing file is no error). Fields of the wrong type stay empty.
std::pair<FileConfig, std::optional<Error>> loadFileConfigE(const std::string& path);
FileConfig decodeFileConfig(const std::string& text, std::optional<Error>* error = nullptr);
std::string encodeFileConfig(const FileConfig& cfg);
Result<void> saveFileConfig(const std::string& path, const FileConfig& cfg);

Result<void> addExclude(const std::string& path, const std::string& entry);
Result<void> removeExclude(const std::string& path, const std::string& entry);

// An IP address or a CIDR network (trimmed, not empty); other entries are domains.
bool isIPorCIDR(const std::string& entry);

}  // namespace ostrel::daemon
