// The controller's flows are coroutines on the Qt main thread. These are the
// few awaitables they use: blocking work on a worker thread of the
// controller's own (resumed on the main thread), a sleep that a cancellation
// ends early, a wait for the flows of cancelled tasks to end, and the
// cancellation flag that stands for a running task's handle.
//
// Every flow belongs to one task: it holds a TaskScope on the task's handle
// for its whole run and hands the task's stop token to every blocking step.
// Whoever cancels a task (a cancel, a disconnect, the quit) waits with
// untilIdle for its flows to end before it tears down, so that nothing a
// cancelled flow still does can land on the next connection.
//
// A flow must never resume into a destroyed controller: every awaitable takes
// the controller's life token and, once the token has expired, leaves the
// coroutine suspended instead of resuming it (the frame is then abandoned;
// only tests ever destroy a controller).
//
// g++ 12 destroys some temporaries of a co_await expression twice (for
// example a shared_ptr passed by value to the awaited coroutine, or a lambda
// with captures), which frees what they own too early. Build every awaitable
// in a statement of its own and await the named object:
//   auto stop = detached(workers_, life(), [link] { ... });
//   co_await stop;
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::app {

// Held by the controller while it lives; flows keep a weak reference.
using LifeToken = std::shared_ptr<const bool>;
using WeakLife = std::weak_ptr<const bool>;

// The handle of a running task: cancel() marks it, stops the stop token the
// task gave to its blocking work, and wakes its sleeps. It also counts the
// task's flows under way (TaskScope). Main thread only, except stopToken(),
// which workers read.
class CancelFlag {
 public:
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    stop_.request_stop();
    auto wakers = std::exchange(wakers_, {});
    for (auto& [key, waker] : wakers) waker();
  }
  bool cancelled() const { return cancelled_; }
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Runs waker once at cancel() (at once when cancelled already), or never;
  // forget(key) drops it, so that a loop that sleeps many times does not
  // pile up its wakers.
  uint64_t onCancel(std::function<void()> waker) {
    if (cancelled_) {
      waker();
      return 0;
    }
    wakers_.emplace(++lastKey_, std::move(waker));
    return lastKey_;
  }
  void forget(uint64_t key) { wakers_.erase(key); }
  size_t pendingWakers() const { return wakers_.size(); }

  // The flows of this task under way.
  int flows() const { return flows_; }
  bool idle() const { return flows_ == 0; }
  void enter() { ++flows_; }
  void leave() {
    if (--flows_ > 0) return;
    auto wakers = std::exchange(idleWakers_, {});
    for (auto& [key, waker] : wakers) waker();
  }
  // Runs waker once when the last flow has ended (at once when none runs);
  // forgetIdle(key) drops it.
  uint64_t onIdle(std::function<void()> waker) {
    if (idle()) {
      waker();
      return 0;
    }
    idleWakers_.emplace(++lastKey_, std::move(waker));
    return lastKey_;
  }
  void forgetIdle(uint64_t key) { idleWakers_.erase(key); }

 private:
  bool cancelled_ = false;
  std::stop_source stop_;
  uint64_t lastKey_ = 0;
  std::map<uint64_t, std::function<void()>> wakers_;
  int flows_ = 0;
  std::map<uint64_t, std::function<void()>> idleWakers_;
};
using TaskHandle = std::shared_ptr<CancelFlag>;

inline TaskHandle newTask() { return std::make_shared<CancelFlag>(); }

// A flow of a task under way, from its construction to its end; the first
// local of the flow's coroutine. A null handle counts nothing.
class TaskScope {
 public:
  explicit TaskScope(TaskHandle task) : task_(std::move(task)) {
    if (task_) task_->enter();
  }
  ~TaskScope() {
    if (task_) task_->leave();
  }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskHandle task_;
};

// Calls done once every task's flows have ended, or once limit has passed,
// whichever comes first; null handles are skipped. Main thread only.
inline void whenIdle(const std::vector<TaskHandle>& tasks, std::chrono::milliseconds limit,
                     std::function<void(bool allEnded)> done) {
  struct Wait {
    int remaining = 1;  // held until every waker is in place
    bool finished = false;
    std::function<void(bool)> done;
    std::vector<std::pair<TaskHandle, uint64_t>> keys;
    void finish(bool allEnded) {
      if (finished) return;
      finished = true;
      for (auto& [task, key] : std::exchange(keys, {})) task->forgetIdle(key);
      done(allEnded);
    }
    void ended() {
      if (--remaining == 0) finish(true);
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  for (const auto& task : tasks) {
    if (!task || task->idle()) continue;
    ++wait->remaining;
    wait->keys.emplace_back(task, task->onIdle([wait] { wait->ended(); }));
  }
  if (wait->remaining > 1)
    QTimer::singleShot(limit, QCoreApplication::instance(), [wait] { wait->finish(false); });
  wait->ended();
}

namespace async_detail {

// Resumes h on the main thread later, unless the controller has gone.
inline void resumeOnMain(WeakLife life, std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [life = std::move(life), h] {
        if (life.lock()) h.resume();
      },
      Qt::QueuedConnection);
}

template <class F>
using WorkResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

}  // namespace async_detail

// How soon a step is wanted, in the sense of the system's task priorities.
// Every step gets a thread of its own at once (see Workers), so no step waits
// behind another and the priority orders nothing; it names the step's kind.
enum class WorkPriority { utility = 0, userInitiated = 1 };

// The worker threads of one controller. Every blocking step gets a thread at
// once: a pool sized by the cores would let a step that blocks for long (the
// administrator prompt, a start held in a bind) hold the slot that a cancel's
// teardown or the quit needs, and on one core nothing else would run until it
// let go.
//
// The end waits at most endWait for the steps under way. A step still running
// then keeps only what it owns (its own captures and the workers' shared
// count): it ends on its own thread, and resumes nothing, since the main
// thread is no longer told. Main thread only, except what the threads share.
class Workers {
 public:
  explicit Workers(std::chrono::milliseconds endWait = std::chrono::milliseconds(1000)) : endWait_(endWait) {}
  ~Workers() {
    (void)waitForDone(endWait_);
    std::lock_guard lock(shared_->mu);
    shared_->ended = true;
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs work on a thread of its own; then, unless the workers have ended
  // meanwhile, queues thenOnMain on the main thread.
  void start(std::function<void()> work, std::function<void()> thenOnMain, WorkPriority = WorkPriority::userInitiated) {
    {
      std::lock_guard lock(shared_->mu);
      ++shared_->running;
    }
    struct Step {
      std::shared_ptr<Shared> shared;
      std::function<void()> work, then;
      void operator()() {
        work();
        work = nullptr;  // what the step held goes on its own thread
        shared->finished(std::move(then));
      }
    };
    auto step = std::make_shared<Step>(Step{shared_, std::move(work), std::move(thenOnMain)});
    try {
      std::thread([step] { (*step)(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the step blocks the main thread rather than being lost.
      (*step)();
    }
  }
  void start(std::function<void()> work, WorkPriority priority) { start(std::move(work), {}, priority); }
  // True when every step under way has ended within limit.
  bool waitForDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mu);
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->running == 0; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    bool ended = false;
    void finished(std::function<void()> thenOnMain) {
      std::lock_guard lock(mu);
      // Under the lock: the end cannot pass while the main thread is told.
      if (thenOnMain && !ended)
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(thenOnMain), Qt::QueuedConnection);
      if (--running == 0) idle.notify_all();
    }
  };

  std::chrono::milliseconds endWait_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// co_await detached(workers, life, fn): fn runs on one of the workers; the
// flow resumes on the main thread with fn's result (std::monostate for void).
// The work is not interrupted by anything; it ends when fn returns. Work that
// outlives the workers' end leaves its flow suspended.
template <class F>
class Detached {
 public:
  using R = async_detail::WorkResult<F>;
  Detached(Workers& workers, WeakLife life, F work, WorkPriority priority)
      : workers_(&workers), life_(std::move(life)), work_(std::move(work)), priority_(priority) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The frame that holds this object stays until the flow resumes, which
    // only the finished work can make it do.
    workers_->start(
        [this] {
          if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            work_();
            result_.emplace();
          } else {
            result_.emplace(work_());
          }
        },
        [life = life_, h] {
          if (life.lock()) h.resume();
        },
        priority_);
  }
  R await_resume() { return std::move(*result_); }

 private:
  Workers* workers_;
  WeakLife life_;
  F work_;
  WorkPriority priority_;
  std::optional<R> result_;
};

template <class F>
Detached<F> detached(Workers& workers, WeakLife life, F work, WorkPriority priority = WorkPriority::userInitiated) {
  return Detached<F>(workers, std::move(life), std::move(work), priority);
}

// co_await sleepFor(life, d, task): resumes on the main thread after d, or
// soon after task is cancelled (a cancelled task does not sleep at all).
class SleepFor {
 public:
  SleepFor(WeakLife life, std::chrono::milliseconds duration, TaskHandle task)
      : life_(std::move(life)), duration_(duration), task_(std::move(task)) {}
  bool await_ready() const noexcept { return task_ && task_->cancelled(); }
  void await_suspend(std::coroutine_handle<> h) {
    auto done = std::make_shared<bool>(false);
    auto wake = [life = life_, h, done] {
      if (*done) return;
      *done = true;
      async_detail::resumeOnMain(life, h);
    };
    if (!task_) {
      QTimer::singleShot(duration_, QCoreApplication::instance(), wake);
      return;
    }
    uint64_t key = task_->onCancel(wake);
    QTimer::singleShot(duration_, QCoreApplication::instance(), [wake, task = task_, key] {
      task->forget(key);
      wake();
    });
  }
  void await_resume() const noexcept {}

 private:
  WeakLife life_;
  std::chrono::milliseconds duration_;
  TaskHandle task_;
};

inline SleepFor sleepFor(WeakLife life, std::chrono::milliseconds duration, TaskHandle task = {}) {
  return SleepFor(std::move(life), duration, std::move(task));
}

// co_await untilIdle(life, tasks, limit): resumes on the main thread once the
// flows of every task have ended, or after limit; true when they all ended.
class UntilIdle {
 public:
  UntilIdle(WeakLife life, std::vector<TaskHandle> tasks, std::chrono::milliseconds limit)
      : life_(std::move(life)), tasks_(std::move(tasks)), limit_(limit) {}
  bool await_ready() const noexcept {
    for (const auto& task : tasks_)
      if (task && !task->idle()) return false;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    whenIdle(tasks_, limit_, [this, h, life = life_](bool allEnded) {
      allEnded_ = allEnded;
      async_detail::resumeOnMain(life, h);
    });
  }
  bool await_resume() const noexcept { return allEnded_; }

 private:
  WeakLife life_;
  std::vector<TaskHandle> tasks_;
  std::chrono::milliseconds limit_;
  bool allEnded_ = true;
};

inline UntilIdle untilIdle(WeakLife life, std::vector<TaskHandle> tasks, std::chrono::milliseconds limit) {
  return UntilIdle(std::move(life), std::move(tasks), limit);
}

}  // namespace ostrel::app
