#include "engine/quic/datagram_ring.h"

#include <unistd.h>

#include <cstring>

namespace ostrel::engine {

DatagramRing::DatagramRing(size_t slots, size_t slotCapacity)
    : slots_(slots), capacity_(slotCapacity), storage_(slots * slotCapacity), lengths_(slots) {}

// Called with produce_ held.
DatagramRing::Push DatagramRing::tryPushLocked(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (closed()) return Push::Closed;
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == slots_) return Push::Full;
  size_t index = tail % slots_;
  uint8_t* p = storage_.data() + index * capacity_;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  lengths_[index] = static_cast<uint32_t>(head.size() + body.size());
  // seq_cst pairs with the sleepers' flag-then-check in wakeConsumer().
  tail_.store(tail + 1, std::memory_order_seq_cst);
  return Push::Done;
}

void DatagramRing::wakeConsumer() {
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

Result<void> DatagramRing::push(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (head.size() + body.size() > capacity_) return Error("datagram too large", kTooLarge);
  std::unique_lock produce(produce_);
  for (;;) {
    Push r = tryPushLocked(head, body);
    if (r == Push::Done) break;
    if (r == Push::Closed) return closeError();
    std::unique_lock lock(wait_);
    producerWaiting_.store(true, std::memory_order_seq_cst);
    room_.wait(lock, [&] {
      return closed() || tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst) < slots_;
    });
    producerWaiting_.store(false, std::memory_order_relaxed);
  }
  produce.unlock();
  wakeConsumer();
  return {};
}

bool DatagramRing::tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  Push r = Push::Full;
  if (head.size() + body.size() <= capacity_) {
    std::lock_guard produce(produce_);
    r = tryPushLocked(head, body);
  }
  if (r != Push::Done) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  wakeConsumer();
  return true;
}

std::optional<std::span<const uint8_t>> DatagramRing::front() const {
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (tail_.load(std::memory_order_acquire) == head) return std::nullopt;
  size_t index = head % slots_;
  return std::span<const uint8_t>(storage_.data() + index * capacity_, lengths_[index]);
}

void DatagramRing::pop() {
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (tail_.load(std::memory_order_acquire) == head) return;
  head_.store(head + 1, std::memory_order_seq_cst);
  // A waiting producer is woken once half the queue is free again.
  if (producerWaiting_.load(std::memory_order_seq_cst) &&
      tail_.load(std::memory_order_relaxed) - (head + 1) <= slots_ / 2) {
    std::lock_guard lock(wait_);
    room_.notify_all();
  }
}

Result<std::span<const uint8_t>> DatagramRing::next() {
  if (readerHolds_) {
    readerHolds_ = false;
    pop();
  }
  if (!front() && !closed()) {
    std::unique_lock lock(wait_);
    readerWaiting_.store(true, std::memory_order_seq_cst);
    data_.wait(lock, [&] { return closed() || tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed); });
    readerWaiting_.store(false, std::memory_order_relaxed);
  }
  if (closed()) return closeError();
  readerHolds_ = true;
  return *front();
}

bool DatagramRing::armWake(int wakeFd) {
  wakeFd_.store(wakeFd, std::memory_order_seq_cst);
  if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) && !closed()) return true;
  wakeFd_.store(-1, std::memory_order_relaxed);
  return false;
}

void DatagramRing::close(Error error) {
  {
    std::lock_guard lock(wait_);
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
  return *error_;
}

}  // namespace ostrel::engine
