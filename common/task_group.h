// Fire-and-forget tasks with an owner: spawn() runs a function on a thread of
// its own and returns at once; the destructor (or joinAll) waits for every
// task, so no task outlives the state it works on.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto task = std::make_shared<Task>();
    task->thread = std::thread([task, fn = std::move(fn)] {
      fn();
      task->done.store(true);
    });
    tasks_.push_back(std::move(task));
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
