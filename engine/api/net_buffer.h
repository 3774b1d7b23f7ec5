// A pool of packet buffers of one fixed capacity, shared by the pumps of every
// connection of one tunnel loop, so that the packet path allocates nothing
// once it has warmed up. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ostrel::engine {

class NetBuffer {
 public:
  using Buffer = std::vector<uint8_t>;
  // capacity must be positive.
  explicit NetBuffer(size_t capacity) : capacity_(capacity) { free_.reserve(kMaxPooled); }

  // A buffer whose size and capacity are capacity().
  Buffer Get();
  // Takes a buffer back when its capacity is capacity(); drops any other.
  void Put(Buffer buffer);

  size_t capacity() const { return capacity_; }

 private:
  // Buffers kept beyond this many are freed; the loop uses a pump's batch
  // (TunDevice::batchSize) and one more.
  static constexpr size_t kMaxPooled = 160;
  const size_t capacity_;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

}  // namespace ostrel::engine
