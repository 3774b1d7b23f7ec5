// The awaitables of the controller's flows: where they resume, what a
// cancellation does to a sleep, the wait for cancelled flows to end, and that
// nothing resumes into a controller that is gone.
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <atomic>

#include "app/controller/controller_async.h"
#include "tests/app/controller/controller_rig.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ostrel::app::testing {
namespace {

QCoro::Task<> workThenNote(Workers& workers, WeakLife life, bool* onMain, int* result) {
  auto work = detached(workers, life, [] {
    return QThread::currentThread() == QCoreApplication::instance()->thread() ? -1 : 42;
  });
  *result = co_await work;
  *onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
}

// One step that blocks its worker until release is set.
QCoro::Task<> blockUntilReleased(Workers& workers, WeakLife life, const std::atomic<bool>* release, int* ended) {
  auto work = detached(workers, life, [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  co_await work;
  ++*ended;
}

QCoro::Task<> sleepThenNote(WeakLife life, std::chrono::milliseconds d, TaskHandle task, bool* woke) {
  auto pause = sleepFor(life, d, task);
  co_await pause;
  *woke = true;
}

// A flow of task that runs until the task is cancelled.
QCoro::Task<> flowUntilCancelled(WeakLife life, TaskHandle task) {
  TaskScope scope(task);
  auto pause = sleepFor(life, 1h, task);
  co_await pause;
}

QCoro::Task<> noteWhenIdle(WeakLife life, std::vector<TaskHandle> tasks, std::chrono::milliseconds limit, int* ended) {
  auto idle = untilIdle(life, std::move(tasks), limit);
  *ended = co_await idle ? 1 : 0;
}

TEST(ControllerAsync, UntilIdleResumesOnceEveryFlowHasEndedOrAtItsLimit) {
  LifeToken life = std::make_shared<const bool>(true);
  TaskHandle a = newTask(), b = newTask();
  (void)flowUntilCancelled(life, a);
  (void)flowUntilCancelled(life, b);
  int ended = -1;
  (void)noteWhenIdle(life, {a, b, nullptr}, 1h, &ended);
  a->cancel();
  spinFor(50ms);
  EXPECT_EQ(ended, -1) << "b still runs";
  b->cancel();
  ASSERT_TRUE(spinUntil([&] { return ended != -1; }, 2s));
  EXPECT_EQ(ended, 1);

  // A flow that does not end: the wait gives up at its limit.
  TaskHandle stuck = newTask();
  (void)flowUntilCancelled(life, stuck);
  ended = -1;
  (void)noteWhenIdle(life, {stuck}, 50ms, &ended);
  ASSERT_TRUE(spinUntil([&] { return ended != -1; }, 2s));
  EXPECT_EQ(ended, 0);
  stuck->cancel();
  ASSERT_TRUE(spinUntil([&] { return stuck->idle(); }, 2s));

  // Nothing under way: no wait at all.
  ended = -1;
  (void)noteWhenIdle(life, {a}, 1h, &ended);
  EXPECT_EQ(ended, 1);
}

TEST(ControllerAsync, DetachedWorkRunsOffTheMainThreadAndResumesOnIt) {
  Workers workers;
  LifeToken life = std::make_shared<const bool>(true);
  bool onMain = false;
  int result = 0;
  (void)workThenNote(workers, life, &onMain, &result);
  ASSERT_TRUE(spinUntil([&] { return result != 0; }, 5s));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(onMain);
}

TEST(ControllerAsync, AStepNeverWaitsForAWorkerThatBlockedStepsHold) {
  LifeToken life = std::make_shared<const bool>(true);
  std::atomic<bool> release = false;
  Workers workers;
  struct Release {
    std::atomic<bool>& release;
    ~Release() { release = true; }
  } letGo{release};
  // More blocked steps than the machine has cores, and then one more step.
  const int blocked = 2 * QThread::idealThreadCount() + 1;
  int ended = 0;
  for (int i = 0; i < blocked; ++i) (void)blockUntilReleased(workers, life, &release, &ended);
  bool onMain = false;
  int result = 0;
  (void)workThenNote(workers, life, &onMain, &result);
  EXPECT_TRUE(spinUntil([&] { return result != 0; }, 3s)) << "the step waited for a blocked one";
  release = true;
  EXPECT_TRUE(spinUntil([&] { return ended == blocked && result != 0; }, 5s));
}

TEST(ControllerAsync, NothingResumesAfterTheOwnerIsGone) {
  Workers workers;
  auto life = std::make_shared<const bool>(true);
  bool onMain = false;
  int result = 0;
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler abandonedFrame;  // the suspended frame is left behind on purpose
#endif
  (void)workThenNote(workers, life, &onMain, &result);
  life.reset();
  spinFor(200ms);
  EXPECT_EQ(result, 0);
}

// A step that takes no stop holds its worker past the end: the end waits for
// it only up to its bound, and the step's flow never resumes afterwards.
TEST(ControllerAsync, TheEndWaitsForABlockedStepOnlyUpToItsBound) {
  LifeToken life = std::make_shared<const bool>(true);
  std::atomic<bool> release = false;
  int ended = 0;
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler abandonedFrame;  // the suspended frame is left behind on purpose
#endif
  auto workers = std::make_unique<Workers>(200ms);
  (void)blockUntilReleased(*workers, life, &release, &ended);
  std::jthread letGo([&release] {
    std::this_thread::sleep_for(3s);
    release = true;
  });
  auto endAt = std::chrono::steady_clock::now();
  workers.reset();
  auto took = std::chrono::steady_clock::now() - endAt;
  EXPECT_LT(took, 2s) << "the end waited for the blocked step";
  letGo.join();
  spinFor(200ms);
  EXPECT_EQ(ended, 0);
}

TEST(ControllerAsync, CancelEndsASleepEarlyAndSleepsLeaveNoWakers) {
  LifeToken life = std::make_shared<const bool>(true);
  TaskHandle task = newTask();
  bool woke = false;
  (void)sleepThenNote(life, 20ms, task, &woke);
  ASSERT_TRUE(spinUntil([&] { return woke; }, 2s));
  EXPECT_EQ(task->pendingWakers(), 0u);

  woke = false;
  (void)sleepThenNote(life, 1h, task, &woke);
  EXPECT_EQ(task->pendingWakers(), 1u);
  spinFor(20ms);
  EXPECT_FALSE(woke);
  task->cancel();
  EXPECT_FALSE(woke);  // resumed from the loop, not inside cancel()
  ASSERT_TRUE(spinUntil([&] { return woke; }, 2s));

  woke = false;
  (void)sleepThenNote(life, 1h, task, &woke);  // already cancelled: no sleep
  EXPECT_TRUE(woke);
  EXPECT_TRUE(task->stopToken().stop_requested());
}

}  // namespace
}  // namespace ostrel::app::testing
