// `ostreld ctl`: one request to the control socket, the reply printed for a
// person, and an exit code for scripts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "daemon/protocol.h"

namespace ostrel::daemon {

struct DialLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds exchange{30000};
  size_t maxReplyLine = 1024 * 1024;  // the daemon's own line limit
};

Result<Reply> dialOnce(const std::string& sockPath, const std::string& cmd, const std::vector<std::string>& args,
                       const DialLimits& limits = {});

// Exit code 0, 1 or 2; writes to the given streams.
int RunClient(const std::string& sockPath, const std::vector<std::string>& args, std::FILE* out = stdout,
              std::FILE* err = stderr, const DialLimits& limits = {});

}  // namespace ostrel::daemon
