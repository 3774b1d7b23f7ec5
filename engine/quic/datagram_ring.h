// A queue of datagrams between two threads: fixed slots allocated once, so
// the steady state allocates nothing, and no lock on the fast path.
//
// One producer thread at a time copies a datagram into the next free slot
// (or fills a claimed slot in place) and publishes it by advancing the
// tail; the one consumer reads queued slots in place and releases them by
// advancing the head. A slot's bytes belong to the producer while it is
// free and to the consumer while it is queued. Sleeping is the slow path:
// a producer waits for room (and is woken once the queue has drained to
// half, not at every pop), a reader waits for data, and a consumer that
// sleeps in poll(2) arms an eventfd that the next waking push writes. A
// producer that queues a batch can push without waking and wake() once at
// its end, so that a batch costs one wake-up. close() ends both sides with
// an error.
#pragma once

#include <algorithm>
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

  // ---- producer side; a datagram is the concatenation of its parts. wake
  // false leaves the consumer asleep: a later waking push or wake() must
  // follow.
  // Waits while the queue is full; fails once it is closed (with the close
  // error) and for a datagram larger than a slot (kTooLarge).
  Result<void> push(std::span<const uint8_t> head, std::span<const uint8_t> body, bool wake = true);
  // False when the queue is full or closed (the datagram is dropped).
  bool tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body, bool wake = true);
  // Free slots to fill in place, oldest first: up to out.size() of them, of
  // slotCapacity() bytes each; publish() queues the first lengths.size().
  size_t claim(std::span<std::span<uint8_t>> out);
  void publish(std::span<const size_t> lengths, bool wake = true);
  void wake();

  // ---- consumer side (one thread)
  // The oldest datagram, or nothing; it stays queued until pop().
  std::optional<std::span<const uint8_t>> front() const;
  void pop();
  // Up to out.size() queued datagrams, oldest first, without waiting; they
  // stay queued until release() (which frees the n oldest).
  size_t peek(std::span<std::span<const uint8_t>> out) const;
  void release(size_t n);
  // Waits for queued datagrams, releasing the ones the previous call
  // returned, and gives views of up to out.size() of them. Fails once the
  // queue is closed.
  Result<size_t> nextBatch(std::span<std::span<const uint8_t>> out);
  // Of what the last nextBatch() returned, only the first n count as taken:
  // the rest are the next call's first.
  void holdOnly(size_t n) { readerHolds_ = std::min(readerHolds_, n); }
  // nextBatch() for one.
  Result<std::span<const uint8_t>> next();
  // For a consumer about to sleep on wakeFd: true when the queue is empty
  // and the next waking push will write to wakeFd.
  bool armWake(int wakeFd);

  // Ends both sides: waiters wake, pushes and reads fail with error.
  void close(Error error);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  enum ErrorCode { kTooLarge = 0x5201 };

 private:
  enum class Push { Done, Full, Closed };
  Push tryPushSlot(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void wakeConsumer();
  Error closeError() const;

  // Free slots as the producer last saw them (it refreshes the head only
  // when these run out); the consumer's release() after one that leaves
  // no more than half queued.
  size_t freeSlots();
  // The consumer's: the tail, reloaded only when what it last saw is taken
  // (fresh: always).
  uint64_t tailSeen(bool fresh) const;

  const size_t slots_, capacity_;
  std::vector<uint8_t> storage_;
  std::vector<uint32_t> lengths_;
  // Monotonic counters, queued = tail - head, each on a cache line of its
  // own with what only its writer touches, so that the two sides do not
  // take each other's lines away at every packet.
  alignas(64) std::atomic<uint64_t> tail_{0};
  uint64_t headSeen_ = 0;  // producer only
  alignas(64) std::atomic<uint64_t> head_{0};
  mutable uint64_t tailSeen_ = 0;  // consumer only
  size_t readerHolds_ = 0;  // consumer only: what the last nextBatch() returned
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> producerWaiting_{false}, readerWaiting_{false};
  std::atomic<int> wakeFd_{-1};
  std::atomic<size_t> dropped_{0};

  mutable std::mutex wait_;  // the slow path: sleeping and the close error
  std::condition_variable room_, data_;
  std::optional<Error> error_;
};

}  // namespace ostrel::engine
