#include "engine/quic/datagram_ring.h"

#include <unistd.h>

#include <cstring>

namespace ostrel::engine {

DatagramRing::DatagramRing(size_t slots, size_t slotCapacity)
    : slots_(slots), capacity_(slotCapacity), storage_(slots * slotCapacity), lengths_(slots) {}

bool DatagramRing::copyInLocked(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (count_ == slots_) return false;
  size_t tail = (head_ + count_) % slots_;
  uint8_t* p = slot(tail);
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  lengths_[tail] = static_cast<uint32_t>(head.size() + body.size());
  ++count_;
  wakeConsumerLocked();
  return true;
}

void DatagramRing::wakeConsumerLocked() {
  data_.notify_one();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    wakeFd_ = -1;
  }
}

Result<void> DatagramRing::push(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (head.size() + body.size() > capacity_) return Error("datagram too large", kTooLarge);
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return closed_ || count_ < slots_; });
  if (closed_) return *closed_;
  copyInLocked(head, body);
  return {};
}

bool DatagramRing::tryPush(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  std::lock_guard lock(mu_);
  if (closed_ || head.size() + body.size() > capacity_ || !copyInLocked(head, body)) {
    ++dropped_;
    return false;
  }
  return true;
}

std::optional<std::span<const uint8_t>> DatagramRing::front() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return std::nullopt;
  return std::span<const uint8_t>(slot(head_), lengths_[head_]);
}

void DatagramRing::popLocked() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % slots_;
  --count_;
  room_.notify_one();
}

void DatagramRing::pop() {
  std::lock_guard lock(mu_);
  popLocked();
}

Result<std::span<const uint8_t>> DatagramRing::next() {
  std::unique_lock lock(mu_);
  if (readerHolds_) {
    readerHolds_ = false;
    popLocked();
  }
  data_.wait(lock, [&] { return closed_ || count_ > 0; });
  if (closed_) return *closed_;
  readerHolds_ = true;
  return std::span<const uint8_t>(slot(head_), lengths_[head_]);
}

bool DatagramRing::armWake(int wakeFd) {
  std::lock_guard lock(mu_);
  if (count_ > 0) return false;
  wakeFd_ = wakeFd;
  return true;
}

void DatagramRing::close(Error error) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = std::move(error);
  room_.notify_all();
  wakeConsumerLocked();
  data_.notify_all();
}

bool DatagramRing::closed() const {
  std::lock_guard lock(mu_);
  return closed_.has_value();
}

size_t DatagramRing::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace ostrel::engine
