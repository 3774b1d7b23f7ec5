/*
 * Implements an in-memory TunDevice. One mutex guards all state, and one condition variable serves
 * every waiter: blocked reads, held writes, and test threads in waitWritten or waitReads. Each
 * state change notifies all, so every waiter rechecks its own predicate.
 */
#include "engine/nativetun/fake_tun_device.h"

#include <algorithm>
#include <cstring>

namespace ostrel::engine {

Result<size_t> FakeTunDevice::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                   std::stop_token stop) {
  if (bufs.empty()) return size_t(0);
  std::unique_lock lock(mu_);
  // The entry is counted and announced before waiting, so waitReads can tell that a reader is
  // parked.
  ++reads_;
  cv_.notify_all();
  // Wakes on close, an injected error, a queued packet or, unless ignored, stop. Results are
  // checked in that order of priority.
  auto ready = [&] { return closed_ || nextReadError_ || !inbound_.empty() || (!ignoreStop_ && stop.stop_requested()); };
  // The wait that takes no stop token is used here, so a stop request cannot wake the read.
  if (ignoreStop_) cv_.wait(lock, ready);
  else cv_.wait(lock, stop, ready);
  if (closed_) return Error("read " + name_ + ": device closed", kDeviceClosed);
  // exchange clears the injected error, so only one read fails with it.
  if (nextReadError_) return std::exchange(nextReadError_, std::nullopt).value();
  // Reached only when stop woke the read with nothing queued.
  if (inbound_.empty()) return Error("read " + name_ + ": stopped", kDeviceStopped);
  size_t count = 0;
  for (; count < bufs.size() && !inbound_.empty(); ++count) {
    Packet p = std::move(inbound_.front());
    inbound_.pop_front();
    // Each packet is truncated to the room past offset: a 120-byte packet in a 100-byte buffer
    // with offset 4 copies 96 bytes and records size 96.
    size_t n = std::min(p.size(), bufs[count].size() - offset);
    std::memcpy(bufs[count].data() + offset, p.data(), n);
    sizes[count] = n;
  }
  return count;
}

Result<size_t> FakeTunDevice::write(std::span<const std::span<const uint8_t>> packets) {
  std::unique_lock lock(mu_);
  // Held writes wait until holdWrites(false) or close(); a close during the hold turns them into
  // closed errors.
  cv_.wait(lock, [&] { return !holdWrites_ || closed_; });
  if (closed_) return Error("write " + name_ + ": device closed", kDeviceClosed);
  // A write error persists until failWrites(nullopt), and it is checked only after closed.
  if (writeError_) return *writeError_;
  for (auto p : packets) written_.emplace_back(p.begin(), p.end());
  // Wakes waitWritten callers.
  cv_.notify_all();
  return packets.size();
}

void FakeTunDevice::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void FakeTunDevice::inject(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  inbound_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
}

void FakeTunDevice::failNextRead(Error error) {
  std::lock_guard lock(mu_);
  nextReadError_ = std::move(error);
  cv_.notify_all();
}

void FakeTunDevice::setReadsIgnoreStop(bool ignore) {
  std::lock_guard lock(mu_);
  ignoreStop_ = ignore;
}

void FakeTunDevice::holdWrites(bool hold) {
  std::lock_guard lock(mu_);
  holdWrites_ = hold;
  cv_.notify_all();
}

void FakeTunDevice::failWrites(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(error);
}

std::vector<FakeTunDevice::Packet> FakeTunDevice::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FakeTunDevice::waitWritten(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

bool FakeTunDevice::waitReads(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

bool FakeTunDevice::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ostrel::engine
