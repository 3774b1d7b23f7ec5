// A queue of datagrams between two threads: fixed slots allocated once, so
// the steady state allocates nothing. One lock guards the indices and
// lengths; a slot's bytes belong to the producer while it is free and to the
// consumer while it is queued.
//
// Producers copy a datagram in (push waits for room, tryPush drops when the
// queue is full). The consumer peeks at the oldest datagram and pops it when
// it is done with the bytes. A consumer that sleeps in poll(2) registers an
// eventfd and calls armWake() before sleeping: the next push writes to it.
// close() ends both sides with an error.
#pragma once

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
  // Waits while the queue is full; fails once it is closed. A datagram
  // larger than a slot is refused with kTooLarge.
  Result<void> push(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // False when the queue is full or closed (the datagram is dropped).
  bool tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body);

  // ---- consumer side
  // The oldest datagram, or nothing; it stays queued until pop().
  std::optional<std::span<const uint8_t>> front();
  void pop();
  // Waits for the oldest datagram; the previous one returned by next() is
  // popped first. Fails once the queue is closed. One reader at a time.
  Result<std::span<const uint8_t>> next();
  // For a consumer about to sleep on wakeFd: true when the queue is empty
  // and the next push will write to wakeFd.
  bool armWake(int wakeFd);

  // Ends both sides: waiters wake, pushes and reads fail with error.
  void close(Error error);
  bool closed() const;
  size_t dropped() const;

  enum ErrorCode { kTooLarge = 0x5201 };

 private:
  uint8_t* slot(size_t index) { return storage_.data() + index * capacity_; }
  bool copyInLocked(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void wakeConsumerLocked();
  void popLocked();

  const size_t slots_, capacity_;
  std::vector<uint8_t> storage_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable room_, data_;
  std::vector<uint32_t> lengths_;
  size_t head_ = 0, count_ = 0;
  bool readerHolds_ = false;
  int wakeFd_ = -1;
  size_t dropped_ = 0;
  std::optional<Error> closed_;
};

}  // namespace ostrel::engine
