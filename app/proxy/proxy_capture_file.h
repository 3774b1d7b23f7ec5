// ProxyCaptureFile: the system proxy capture kept on disk, so that a run of
// the app that ends without its restore (a crash, a kill) leaves the person's
// own settings, and the local proxies that run switched to, where the next
// launch finds them.
//
// One small JSON file in the app's Application Support folder, mode 0600,
// replaced atomically. It is read within a size bound, and only when it is a
// regular file of the app's own user in a folder that no other account may
// change; anything else counts as damaged and is not used.
#pragma once

#include <optional>
#include <string>

#include "app/proxy/system_proxy.h"
#include "common/result.h"

namespace ostrel::app {

struct KeptCapture {
  SystemProxy::PriorState prior;
  SystemProxy::LocalProxies ours;  // what that run switched the system to
  bool operator==(const KeptCapture&) const = default;
};

namespace ProxyCaptureFile {

inline constexpr size_t kMaxBytes = 64 * 1024;

// None when there is no file; an error for one that cannot be trusted or read.
Result<std::optional<KeptCapture>> load(const std::string& path);
// Creates the folder when it is missing.
Result<void> save(const std::string& path, const KeptCapture& kept);
// No file is no error.
Result<void> remove(const std::string& path);

}  // namespace ProxyCaptureFile

}  // namespace ostrel::app
