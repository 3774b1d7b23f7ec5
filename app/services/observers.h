// Change notification for the app's models: observers register a callback and
// hold a Subscription; dropping the Subscription ends it. Callbacks run on the
// thread that made the change, outside every lock of the notifier, so they
// may read the model again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::app {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// A notification already under way may still reach a callback whose
// Subscription is being dropped on another thread; the list itself may die
// before its Subscriptions.
template <class... Args>
class ObserverList {
 public:
  using Callback = std::function<void(Args...)>;

  Subscription add(Callback callback) {
    std::lock_guard lock(state_->mu);
    uint64_t id = ++state_->nextId;
    state_->callbacks.emplace(id, std::make_shared<Callback>(std::move(callback)));
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mu);
        state->callbacks.erase(id);
      }
    });
  }

  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Callback>> callbacks;
    {
      std::lock_guard lock(state_->mu);
      for (const auto& [id, cb] : state_->callbacks) callbacks.push_back(cb);
    }
    for (const auto& cb : callbacks) (*cb)(args...);
  }

 private:
  struct State {
    std::mutex mu;
    uint64_t nextId = 0;
    std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrel::app
