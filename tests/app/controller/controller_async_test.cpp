// The awaitables of the controller's flows: where they resume, what a
// cancellation does to a sleep, and that nothing resumes into a controller
// that is gone.
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/controller/controller_async.h"
#include "tests/app/controller/controller_rig.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ostrel::app::testing {
namespace {

QCoro::Task<> workThenNote(WeakLife life, bool* onMain, int* result) {
  auto work = detached(life, [] {
    return QThread::currentThread() == QCoreApplication::instance()->thread() ? -1 : 42;
  });
  *result = co_await work;
  *onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
}

QCoro::Task<> sleepThenNote(WeakLife life, std::chrono::milliseconds d, TaskHandle task, bool* woke) {
  auto pause = sleepFor(life, d, task);
  co_await pause;
  *woke = true;
}

TEST(ControllerAsync, DetachedWorkRunsOffTheMainThreadAndResumesOnIt) {
  LifeToken life = std::make_shared<const bool>(true);
  bool onMain = false;
  int result = 0;
  (void)workThenNote(life, &onMain, &result);
  ASSERT_TRUE(spinUntil([&] { return result != 0; }, 5s));
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(onMain);
}

TEST(ControllerAsync, NothingResumesAfterTheOwnerIsGone) {
  auto life = std::make_shared<const bool>(true);
  bool onMain = false;
  int result = 0;
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler abandonedFrame;  // the suspended frame is left behind on purpose
#endif
  (void)workThenNote(life, &onMain, &result);
  life.reset();
  spinFor(200ms);
  EXPECT_EQ(result, 0);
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
