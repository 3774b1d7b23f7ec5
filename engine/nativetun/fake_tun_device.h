// A TunDevice in memory, for tests: packets given to inject() are what read()
// returns, in order, as many at a time as are queued; what write() gets is
// kept. Switches make it behave like
// a device whose reads cannot be interrupted, whose writes stall or fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/nativetun/tun_device.h"

namespace ostrel::engine {

class FakeTunDevice final : public TunDevice {
 public:
  using Packet = std::vector<uint8_t>;
  explicit FakeTunDevice(std::string name = "utun9", int mtu = 1280) : name_(std::move(name)), mtu_(mtu) {}

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      std::stop_token stop) override;
  Result<size_t> write(std::span<const std::span<const uint8_t>> packets) override;
  size_t batchSize() const override { return 8; }
  int mtu() const override { return mtu_; }
  const std::string& name() const override { return name_; }
  void close() override;

  void inject(std::span<const uint8_t> packet);
  // The next read fails with error (once).
  void failNextRead(Error error);
  // Reads return only for a packet or close(), like a read parked in a
  // kernel that nothing else interrupts.
  void setReadsIgnoreStop(bool ignore);
  // Writes wait while held (close() releases them); failing writes fail.
  void holdWrites(bool hold);
  void failWrites(std::optional<Error> error);

  std::vector<Packet> written() const;
  bool waitWritten(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until read() has been entered count times in all.
  bool waitReads(int count, std::chrono::milliseconds timeout) const;
  bool closed() const;

 private:
  std::string name_;
  int mtu_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<Packet> inbound_;
  std::vector<Packet> written_;
  std::optional<Error> nextReadError_, writeError_;
  bool ignoreStop_ = false, holdWrites_ = false, closed_ = false;
  int reads_ = 0;
};

}  // namespace ostrel::engine
