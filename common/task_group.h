// Fire-and-forget tasks with an owner: spawn() runs a function on a thread of
// its own and returns at once; the destructor (or joinAll) waits for every
// task, so no task outlives the state it works on. A thread that cannot be
// started (the process or its account is out of threads or memory) is an
// error for the caller to answer, never the end of the process.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/result.h"
#include "common/text.h"

namespace ostrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // fn does not run when the error comes back.
  [[nodiscard]] Result<void> spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto task = std::make_shared<Task>();
    try {
      task->thread = std::thread([task, fn = std::move(fn)] {
        fn();
        task->done.store(true);
      });
    } catch (const std::system_error& e) {
      int code = e.code().value() ? e.code().value() : EAGAIN;
      return Error("cannot start a thread: " + toLower(std::generic_category().message(code)), code);
    }
    tasks_.push_back(std::move(task));
    return {};
  }

  void joinAll() {
    std::list<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks)
      if (t->thread.joinable()) t->thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace ostrel
