// A cancel on a machine with one core: the program pins itself to one CPU
// before the first test builds anything, so every thread it starts, and every
// worker pool it sizes, sees one core. A blocking step that does not take the
// cancel (the administrator prompt, a gateway start past its last check)
// holds its worker, and the cancel's teardown still runs on its own and ends
// once cancelWait has passed, not when the held step lets go.
#include <gtest/gtest.h>
#include <errno.h>
#include <sched.h>

#include <QThread>

#include <filesystem>

#include "tests/app/controller/controller_rig.h"

namespace ostrel::app::testing {
namespace {

// Every thread of the process on the first CPU it may use; the threads it
// starts later inherit that.
void pinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    int tid = std::stoi(task.path().filename().string());
    // A thread may end between the listing and here.
    ASSERT_TRUE(::sched_setaffinity(tid, sizeof one, &one) == 0 || errno == ESRCH) << tid;
  }
}

bool listening(int port) { return static_cast<bool>(connectLoopback(static_cast<uint16_t>(port))); }

class OnOneCpu : public ::testing::Test {
 protected:
  OnOneCpu() { pinToOneCpu(); }
};

TEST_F(OnOneCpu, ACancelEndsWithinCancelWaitWhileABlockingStepHoldsItsWorker) {
  ASSERT_EQ(QThread::idealThreadCount(), 1);
  for (const std::string step : {"administrator prompt", "gateway start"}) {
    std::atomic<bool> holding = false, release = false;
    auto hold = [&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(5ms);
    };
    ControllerRig rig;
    // Let go of the step before the rig waits for its workers.
    struct Release {
      std::atomic<bool>& release;
      ~Release() { release = true; }
    } letGo{release};
    rig.settings.setString(keys::kConnectionMode, "real_tun");
    rig.settings.setBool(keys::kPreferHTTP2, true);  // one try, no retry
    rig.daemon().tunnelComesUp("utun7");
    rig.cancelWait = 1s;
    if (step == "administrator prompt") rig.duringInstall = hold;
    else rig.gatewayClearPort = [&](int) { hold(); };
    WarpController& c = rig.make();
    c.toggle();
    ASSERT_TRUE(spinUntil([&] { return holding.load(); })) << step;
    auto cancelledAt = std::chrono::steady_clock::now();
    c.toggle();
    EXPECT_EQ(c.detail(), "Cancelling…") << step;
    bool ended = spinUntil([&] { return c.phase() == WarpPhase::disconnected; }, 10s);
    auto took = std::chrono::steady_clock::now() - cancelledAt;
    release = true;
    EXPECT_TRUE(ended) << step << ": the teardown waited behind the held step";
    EXPECT_LT(took, rig.cancelWait + 2s) << step;
    ASSERT_TRUE(rig.settle()) << step;
    // What the held step does once it lets go changes nothing.
    spinFor(300ms);
    EXPECT_EQ(c.phase(), WarpPhase::disconnected) << step;
    EXPECT_EQ(c.detail(), "Cancelled") << step;
    EXPECT_FALSE(rig.daemon().tunnelStarted()) << step;
    EXPECT_FALSE(listening(rig.sandbox().port())) << step;
  }
}

}  // namespace
}  // namespace ostrel::app::testing
