#include "common/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// In a child, so that the test process keeps its own limits.
TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOne) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_max = 4096;
    limit.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    auto raised = raiseDescriptorLimit();
    getrlimit(RLIMIT_NOFILE, &limit);
    bool ok = raised && *raised == 4096 && limit.rlim_cur == 4096 && limit.rlim_max == 4096;
    // Already there: nothing changes.
    auto again = raiseDescriptorLimit();
    ok = ok && again && *again == 4096;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel
