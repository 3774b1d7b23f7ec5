/*
 * Hands out fixed-size buffers from a free list under mu_, allocating only when the list is empty,
 * and takes back only buffers of the pool's capacity.
 */
#include "engine/api/net_buffer.h"

namespace ostrel::engine {

NetBuffer::Buffer NetBuffer::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  Buffer b;
  b.reserve(capacity_);
  b.resize(capacity_);
  return b;
}

void NetBuffer::Put(Buffer buffer) {
  if (buffer.capacity() != capacity_) return;
  buffer.resize(capacity_);
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(buffer));
}

}  // namespace ostrel::engine
