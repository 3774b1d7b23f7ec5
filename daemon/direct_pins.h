// The host routes that keep the addresses of direct domains off the tunnel:
// the pins held, oldest first, and the queue through which DNS answers ask
// for new ones.
//
// A domain served from many addresses (a CDN) would collect pins without end,
// and every pin would cost a clean-up a route(8) run: the pins are capped,
// the oldest going first. Answers that arrive together are pinned in one
// batch with one gateway lookup, each answer let go as soon as its own
// addresses are in place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::daemon {

// Far more addresses than a session's direct domains answer with, few enough
// that a clean-up of all of them stays short.
inline constexpr size_t kDirectPinCap = 1024;
// Addresses one batch takes before it leaves the rest to the next one, so
// that the thread that runs it is not held up long for its own answer.
inline constexpr size_t kPinBatchAddresses = 128;

// Addresses, oldest pin first; a pin made again counts as the newest. Not
// thread-safe: the caller holds rmu.
class DirectPins {
 public:
  using const_iterator = std::list<std::string>::const_iterator;

  // Makes address the newest; true when it was not held before.
  bool touch(const std::string& address);
  void erase(const std::string& address);
  bool contains(const std::string& address) const { return at_.contains(address); }
  const std::string& oldest() const { return order_.front(); }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear();
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

 private:
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> at_;
};

// Pin requests in the order they came. There is no thread of its own: a
// waiter that finds no batch running runs the next one itself. Requests are
// queued on the DNS proxy's own threads, so that answers which wait at once
// meet in one batch whatever the number of threads that do the waiting.
class PinQueue {
 public:
  struct Request {
    std::vector<std::string> addresses;
    uint64_t generation = 0;  // of the tunnel the answer came through
    bool done = false;        // under the queue's lock
  };
  using Ticket = std::shared_ptr<Request>;
  using Batch = std::vector<Ticket>;

  Ticket submit(std::vector<std::string> addresses, uint64_t generation);
  // Returns once ticket is done. While no batch runs, this thread takes the
  // oldest requests, kPinBatchAddresses addresses at most (one request at
  // least), and hands them to run; whatever run leaves unfinished is
  // finished when it returns.
  void wait(const Ticket& ticket, const std::function<void(const Batch&)>& run);
  // Lets the waiter of one request of a running batch go.
  void finish(const Ticket& ticket);
  // Requests no batch has taken yet.
  size_t pending() const;

 private:
  Batch takeLocked();

  mutable std::mutex mu_;  // a leaf lock: a batch takes it inside rmu
  std::condition_variable changed_;
  std::deque<Ticket> queue_;
  bool running_ = false;
};

}  // namespace ostrel::daemon
