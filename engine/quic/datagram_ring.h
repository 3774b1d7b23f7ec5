// A queue of datagrams between threads: fixed slots allocated once, so the
// steady state allocates nothing, and no lock shared by the two sides on the
// fast path.
//
// Producers (serialised among themselves) copy a datagram into the next free
// slot and publish it by advancing the tail; the one consumer reads the
// oldest slot in place and releases it by advancing the head. A slot's bytes
// belong to the producers while it is free and to the consumer while it is
// queued. Sleeping is the slow path: a producer waits for room (and is woken
// once the queue has drained to half, not at every pop), a reader waits for
// data, and a consumer that sleeps in poll(2) arms an eventfd that the next
// push writes. close() ends both sides with an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace ostrel::engine {

class DatagramRing {
 public:
  DatagramRing(size_t slots, size_t slotCapacity);
  DatagramRing(const DatagramRing&) = delete;
  DatagramRing& operator=(const DatagramRing&) = delete;

  size_t slotCapacity() const { return capacity_; }

  // ---- producer side; a datagram is the concatenation of its parts.
  // Waits while the queue is full; fails once it is closed (with the close
  // error) and for a datagram larger than a slot (kTooLarge).
  Result<void> push(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // False when the queue is full or closed (the datagram is dropped).
  bool tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body);

  // ---- consumer side (one thread)
  // The oldest datagram, or nothing; it stays queued until pop().
  std::optional<std::span<const uint8_t>> front() const;
  void pop();
  // Waits for the oldest datagram, popping the one the previous call
  // returned. Fails once the queue is closed.
  Result<std::span<const uint8_t>> next();
  // For a consumer about to sleep on wakeFd: true when the queue is empty
  // and the next push will write to wakeFd.
  bool armWake(int wakeFd);

  // Ends both sides: waiters wake, pushes and reads fail with error.
  void close(Error error);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  enum ErrorCode { kTooLarge = 0x5201 };

 private:
  enum class Push { Done, Full, Closed };
  Push tryPushLocked(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void wakeConsumer();
  Error closeError() const;

  const size_t slots_, capacity_;
  std::vector<uint8_t> storage_;
  std::vector<uint32_t> lengths_;
  // Monotonic counters; queued = tail - head.
  std::atomic<uint64_t> head_{0}, tail_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> producerWaiting_{false}, readerWaiting_{false};
  std::atomic<int> wakeFd_{-1};
  std::atomic<size_t> dropped_{0};
  bool readerHolds_ = false;  // consumer only

  std::mutex produce_;  // serialises producers
  mutable std::mutex wait_;  // the slow path: sleeping and the close error
  std::condition_variable room_, data_;
  std::optional<Error> error_;
};

}  // namespace ostrel::engine
