#include "engine/api/netstack_adapter.h"

#include <algorithm>
#include <cstring>

namespace ostrel::engine {

NetstackAdapter::Staging NetstackAdapter::takeStaging(size_t size) {
  Staging s;
  {
    std::lock_guard lock(mu_);
    if (!staging_.empty()) {
      s = std::move(staging_.back());
      staging_.pop_back();
    }
  }
  if (s.capacity() < size) {
    s = Staging();
    s.reserve(size);
  }
  s.resize(size);
  return s;
}

void NetstackAdapter::giveStaging(Staging staging) {
  staging.clear();
  std::lock_guard lock(mu_);
  staging_.push_back(std::move(staging));
}

Result<size_t> NetstackAdapter::readPacket(std::span<uint8_t> buffer, std::stop_token stop) {
  size_t size = 0;
  if (offset_ == 0) {
    std::span<uint8_t> bufs[1] = {buffer};
    auto n = device_->read(bufs, std::span(&size, 1), 0, stop);
    if (!n) return n.error();
    return size;
  }
  Staging staging = takeStaging(offset_ + buffer.size());
  std::span<uint8_t> bufs[1] = {std::span(staging)};
  auto n = device_->read(bufs, std::span(&size, 1), offset_, stop);
  if (n) {
    size = std::min(size, buffer.size());
    std::memcpy(buffer.data(), staging.data() + offset_, size);
  }
  giveStaging(std::move(staging));
  if (!n) return n.error();
  return size;
}

Result<void> NetstackAdapter::writePacket(std::span<const uint8_t> packet) {
  Staging staging = takeStaging(offset_ + packet.size());
  std::memcpy(staging.data() + offset_, packet.data(), packet.size());
  std::span<uint8_t> bufs[1] = {std::span(staging)};
  auto n = device_->write(bufs, offset_);
  giveStaging(std::move(staging));
  if (!n) return n.error();
  return {};
}

}  // namespace ostrel::engine
