// A private network namespace for one test: fn runs on a thread of its own
// that has unshared its network namespace (only loopback, brought up), so
// every program it starts sees that namespace too. The namespace goes away
// with the thread; nothing outside is touched.
#pragma once

#include <sched.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text.h"

namespace ostrel::testing {

// Runs /usr/sbin/ip with args; the failure text, or "" on success.
inline std::string ip(const std::vector<std::string>& args) {
  RunResult r = runProcess("/usr/sbin/ip", args);
  return r.success() ? "" : "ip " + join(args, " ") + ": " + r.failureText() + ": " + trim(r.out);
}

// "" when fn ran, else why the namespace could not be made.
template <class F>
std::string inPrivateNetns(F&& fn) {
  std::string failure;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    failure = ip({"link", "set", "lo", "up"});
    if (failure.empty()) fn();
  });
  t.join();
  return failure;
}

}  // namespace ostrel::testing
