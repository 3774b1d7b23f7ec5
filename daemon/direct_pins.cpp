/*
 * Keeps pinned addresses in least-recently-pinned order, using a list for the order and a map from
 * each address to its list node, and runs queued pin requests in batches on the threads that wait
 * for them. submit queues a request under mu_; in wait, the first waiter that finds no batch
 * running takes a batch and runs it outside the lock. The running_ flag and the changed_ condition
 * pass the turn from one waiter to the next.
 */
#include "daemon/direct_pins.h"

namespace ostrel::daemon {

bool DirectPins::touch(const std::string& address) {
  if (auto found = at_.find(address); found != at_.end()) {
    // splice moves the node to the end without invalidating the iterator stored in at_, so the map
    // stays correct.
    order_.splice(order_.end(), order_, found->second);
    return false;
  }
  at_.emplace(address, order_.insert(order_.end(), address));
  return true;
}

void DirectPins::erase(const std::string& address) {
  auto found = at_.find(address);
  // Erasing an address that is not held does nothing.
  if (found == at_.end()) return;
  order_.erase(found->second);
  at_.erase(found);
}

void DirectPins::clear() {
  order_.clear();
  at_.clear();
}

PinQueue::Ticket PinQueue::submit(std::vector<std::string> addresses, uint64_t generation) {
  auto ticket = std::make_shared<Request>();
  ticket->addresses = std::move(addresses);
  ticket->generation = generation;
  std::lock_guard lock(mu_);
  queue_.push_back(ticket);
  return ticket;
}

PinQueue::Batch PinQueue::takeLocked() {
  Batch batch;
  size_t addresses = 0;
  while (!queue_.empty()) {
    size_t more = queue_.front()->addresses.size();
    // The first request is always taken, even one above kPinBatchAddresses. For example, with
    // queued requests of 100 and 50 addresses, 100 is taken, 150 would exceed 128, and the 50 wait
    // for the next batch.
    if (!batch.empty() && addresses + more > kPinBatchAddresses) break;
    addresses += more;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void PinQueue::wait(const Ticket& ticket, const std::function<void(const Batch&)>& run) {
  std::unique_lock lock(mu_);
  // Each wake-up rechecks done, because another waiter's batch, or finish, may have completed this
  // ticket.
  while (!ticket->done) {
    if (running_) {
      changed_.wait(lock);
      continue;
    }
    running_ = true;
    Batch batch = takeLocked();
    // The lock is released while run works, so that submit, finish and pending are not held up by
    // a batch.
    lock.unlock();
    {
      // Whatever way run ends, its requests end with it and the next
      // waiter may run a batch.
      struct Ended {
        PinQueue& q;
        const Batch& batch;
        ~Ended() {
          std::lock_guard l(q.mu_);
          // Every request of the batch is marked done, even if run threw or skipped some. Every
          // waiter is then woken, so that one of them takes the next batch.
          for (const auto& t : batch) t->done = true;
          q.running_ = false;
          q.changed_.notify_all();
        }
      } ended{*this, batch};
      run(batch);
    }
    lock.lock();
  }
}

void PinQueue::finish(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  ticket->done = true;
  changed_.notify_all();
}

// Counts requests, not addresses, and leaves out those in a running batch.
size_t PinQueue::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace ostrel::daemon
