/*
 * Implements a one-producer, one-consumer queue of fixed slots indexed by two ever-growing
 * counters taken modulo slots_. The producer writes a slot, then advances tail_ with a release
 * store; the consumer reads slots in place, then advances head_ the same way. Each side caches the
 * other's counter (headSeen_, tailSeen_) and reloads it only when the cache shows full or empty.
 * Sleepers wait on wait_ with room_ or data_, or on an eventfd the consumer arms. Each sleeper
 * sets its flag with a seq_cst store, and the waker fences before reading that flag.
 */
#include "engine/quic/datagram_ring.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ostrel::engine {

DatagramRing::DatagramRing(size_t slots, size_t slotCapacity)
    : slots_(slots), capacity_(slotCapacity), storage_(slots * slotCapacity), lengths_(slots) {}

size_t DatagramRing::freeSlots() {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  // The counters only grow, so tail - headSeen_ is the queued count across wrap-around: with 8
  // slots, tail 10 and headSeen_ 2, the cache says full, and a reload that finds head 5 gives 3
  // free slots.
  size_t free = slots_ - size_t(tail - headSeen_);
  if (free == 0) {
    headSeen_ = head_.load(std::memory_order_acquire);
    free = slots_ - size_t(tail - headSeen_);
  }
  return free;
}

DatagramRing::Push DatagramRing::tryPushSlot(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (closed()) return Push::Closed;
  if (freeSlots() == 0) return Push::Full;
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  size_t index = tail % slots_;
  uint8_t* p = storage_.data() + index * capacity_;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  lengths_[index] = static_cast<uint32_t>(head.size() + body.size());
  // This release store publishes the bytes and the lengths_ entry written above; the consumer's
  // acquire load of tail_ sees them before it reads the slot.
  tail_.store(tail + 1, std::memory_order_release);
  return Push::Done;
}

void DatagramRing::wakeConsumer() {
  // Pairs with a sleeper's flag-then-check (armWake, nextBatch): either it
  // sees the new tail or this sees its flag.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (wakeFd_.load(std::memory_order_relaxed) < 0 && !readerWaiting_.load(std::memory_order_relaxed)) return;
  // Exchanging to -1 disarms the eventfd, so one arming yields at most one write; the consumer
  // must arm again before its next sleep.
  int fd = wakeFd_.exchange(-1, std::memory_order_seq_cst);
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  if (readerWaiting_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(wait_);
    data_.notify_all();
  }
}

void DatagramRing::wake() { wakeConsumer(); }

Result<void> DatagramRing::push(std::span<const uint8_t> head, std::span<const uint8_t> body, bool wake) {
  if (head.size() + body.size() > capacity_) return Error("datagram too large", kTooLarge);
  for (;;) {
    Push r = tryPushSlot(head, body);
    if (r == Push::Done) break;
    if (r == Push::Closed) return closeError();
    wakeConsumer();  // what this producer queued without waking must not wait for room too
    std::unique_lock lock(wait_);
    // Setting the flag before the predicate rereads head_ pairs with release()'s fence: either
    // release() sees the flag, or the predicate sees the room.
    producerWaiting_.store(true, std::memory_order_seq_cst);
    room_.wait(lock, [&] {
      return closed() || tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst) < slots_;
    });
    producerWaiting_.store(false, std::memory_order_relaxed);
  }
  if (wake) wakeConsumer();
  return {};
}

bool DatagramRing::tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body, bool wake) {
  // An oversized datagram counts in dropped() like one refused by a full or closed queue.
  Push r = head.size() + body.size() <= capacity_ ? tryPushSlot(head, body) : Push::Full;
  if (r != Push::Done) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (wake) wakeConsumer();
  return true;
}

size_t DatagramRing::claim(std::span<std::span<uint8_t>> out) {
  if (closed()) return 0;
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Unlike freeSlots(), this always reloads head_, and spans wrap: with 8 slots and tail 14,
  // out[2] is slot 0.
  headSeen_ = head_.load(std::memory_order_acquire);
  size_t free = slots_ - size_t(tail - headSeen_);
  size_t n = std::min(free, out.size());
  for (size_t i = 0; i < n; ++i) out[i] = {storage_.data() + ((tail + i) % slots_) * capacity_, capacity_};
  return n;
}

void DatagramRing::publish(std::span<const size_t> lengths, bool wake) {
  // claim() saw the room; what it handed out is free.
  if (lengths.empty()) return;
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < lengths.size(); ++i)
    lengths_[(tail + i) % slots_] = static_cast<uint32_t>(std::min(lengths[i], capacity_));
  tail_.store(tail + lengths.size(), std::memory_order_release);
  if (wake) wakeConsumer();
}

uint64_t DatagramRing::tailSeen(bool fresh) const {
  // Reloads only when everything seen has been released (or fresh is set), so working through a
  // backlog does not read tail_ per datagram.
  if (fresh || tailSeen_ == head_.load(std::memory_order_relaxed)) tailSeen_ = tail_.load(std::memory_order_acquire);
  return tailSeen_;
}

std::optional<std::span<const uint8_t>> DatagramRing::front() const {
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (tailSeen(false) == head) return std::nullopt;
  size_t index = head % slots_;
  return std::span<const uint8_t>(storage_.data() + index * capacity_, lengths_[index]);
}

size_t DatagramRing::peek(std::span<std::span<const uint8_t>> out) const {
  uint64_t head = head_.load(std::memory_order_relaxed);
  size_t n = std::min(size_t(tailSeen(true) - head), out.size());
  for (size_t i = 0; i < n; ++i) {
    size_t index = (head + i) % slots_;
    out[i] = {storage_.data() + index * capacity_, lengths_[index]};
  }
  return n;
}

void DatagramRing::release(size_t n) {
  uint64_t head = head_.load(std::memory_order_relaxed);
  uint64_t tail = tailSeen(false);
  // The cached tail is tried before a reload, and n is clamped, so releasing more than is queued
  // frees only what is there.
  if (tail - head < n) tail = tailSeen(true);
  n = std::min(n, size_t(tail - head));
  if (n == 0) return;
  head_.store(head + n, std::memory_order_release);
  // A producer waits only on a full queue and is woken once half of it is
  // free again. The tail seen here may be older than the producer's last
  // pushes, so the queue can look half empty before it is: every release
  // that leaves no more than half of what it sees looks for a producer (a
  // mere crossing of the mark can happen before the producer sleeps, and
  // then never again while it does).
  if (tail - head - n <= slots_ / 2) {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the producer's flag-then-check
    // With 256 slots, releasing 80 of 200 seen leaves 120, at most 128, so a waiting producer is
    // notified; releasing 80 of 250 leaves 170, and none is.
    if (producerWaiting_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(wait_);
      room_.notify_all();
    }
  }
}

void DatagramRing::pop() { release(1); }

Result<size_t> DatagramRing::nextBatch(std::span<std::span<const uint8_t>> out) {
  // The previous batch is freed first, so its views must not be used after this call; holdOnly()
  // keeps some of it queued.
  release(std::exchange(readerHolds_, 0));
  if (!front() && !closed()) {
    std::unique_lock lock(wait_);
    readerWaiting_.store(true, std::memory_order_seq_cst);
    data_.wait(lock, [&] {
      return closed() || tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed);
    });
    readerWaiting_.store(false, std::memory_order_relaxed);
  }
  // A closed queue fails even with datagrams still queued; they are not handed out.
  if (closed()) return closeError();
  readerHolds_ = peek(out);
  return readerHolds_;
}

Result<std::span<const uint8_t>> DatagramRing::next() {
  std::span<const uint8_t> one[1];
  auto n = nextBatch(one);
  if (!n) return n.error();
  return one[0];
}

bool DatagramRing::armWake(int wakeFd) {
  wakeFd_.store(wakeFd, std::memory_order_seq_cst);
  // If the queue has data or is closed, the fd is disarmed and false tells the caller not to
  // sleep.
  if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) && !closed()) return true;
  wakeFd_.store(-1, std::memory_order_relaxed);
  return false;
}

void DatagramRing::close(Error error) {
  {
    std::lock_guard lock(wait_);
    // Only the first close sets the error, and it does so before closed_; notifying under wait_
    // means no waiter checking under the lock misses it.
    if (closed()) return;
    error_ = std::move(error);
    closed_.store(true, std::memory_order_release);
    room_.notify_all();
    data_.notify_all();
  }
  int fd = wakeFd_.exchange(-1);
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

Error DatagramRing::closeError() const {
  std::lock_guard lock(wait_);
  // error_ is dereferenced unchecked, so this is reached only after closed() is true.
  return *error_;
}

}  // namespace ostrel::engine
