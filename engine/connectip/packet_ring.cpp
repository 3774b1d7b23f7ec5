/*
 * Each packet sits in one contiguous slot: a 4-byte native-order length, then its bytes, padded to
 * a multiple of 4. A marker in place of a length tells the reader that the rest of the buffer was
 * skipped. The producer calls reserve, then commit; the consumer calls front, then pop. All
 * positions and counters change under mu_, and the callbacks run outside it.
 */
#include "engine/connectip/packet_ring.h"

#include <cstring>

#include "engine/connectip/ip_connection.h"

namespace ostrel::engine::connectip {

namespace {
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

// Rounding up (1001 becomes 1004) keeps every slot 4-aligned, so at least 4 bytes always remain at
// the write position for a wrap marker.
PacketRing::PacketRing(size_t capacityBytes) : buf_((capacityBytes + 3) & ~size_t(3)) {}

std::optional<size_t> PacketRing::placeLocked(size_t need) const {
  const size_t cap = buf_.size();
  // When rpos_ equals wpos_, the ring is either empty or full; used_ tells the two apart.
  if (used_ == cap) return std::nullopt;
  if (wpos_ >= rpos_) {
    if (need <= cap - wpos_) return wpos_;
    // The new slot may end exactly at rpos_, which leaves the ring full.
    if (need <= rpos_) return 0;  // wrap; the tail end is wasted
    return std::nullopt;
  }
  if (need <= rpos_ - wpos_) return wpos_;
  return std::nullopt;
}

Result<std::span<uint8_t>> PacketRing::reserve(size_t size, bool wait) {
  const size_t need = slot(size);
  // Checked before the lock, so a packet larger than the whole buffer fails instead of waiting
  // forever: with 4096 bytes, size 4093 needs slot 4100.
  if (need > buf_.size()) return Error("packet of " + std::to_string(size) + " bytes does not fit", kBadPacket);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return *closed_;
    if (auto at = placeLocked(need)) {
      reservedAt_ = *at;
      // The span starts past the 4-byte length header, which commit fills in.
      return std::span<uint8_t>(buf_.data() + *at + 4, size);
    }
    if (!wait) return std::span<uint8_t>();
    notFull_.wait(lock);
  }
}

void PacketRing::commit(size_t size) {
  bool wasEmpty;
  {
    std::lock_guard lock(mu_);
    if (!reservedAt_) return;
    const size_t cap = buf_.size();
    size_t at = *reservedAt_;
    reservedAt_.reset();
    if (at != wpos_) {  // wrapped: mark the rest of the buffer as unused
      store32(buf_.data() + wpos_, kWrap);
      // Counting the skipped tail as used keeps used_ in step with what front gives back when it
      // steps over the marker.
      used_ += cap - wpos_;
      wpos_ = 0;
    }
    store32(buf_.data() + at, uint32_t(size));
    // The slot follows the committed size, not the reserved one: reserving 1500 and committing 60
    // advances by 64.
    wpos_ = at + slot(size);
    used_ += slot(size);
    if (wpos_ == cap) wpos_ = 0;
    wasEmpty = count_++ == 0;
  }
  notEmpty_.notify_one();
  if (wasEmpty && onReadable_) onReadable_();
}

Result<std::span<uint8_t>> PacketRing::front(bool wait) {
  std::unique_lock lock(mu_);
  while (count_ == 0) {
    if (closed_) return *closed_;
    if (!wait) return std::span<uint8_t>();
    notEmpty_.wait(lock);
  }
  // Only front steps over a wrap marker, so pop must follow a front. After close, queued packets
  // still come out, because the close check is reached only when none are left.
  if (load32(buf_.data() + rpos_) == kWrap) {
    used_ -= buf_.size() - rpos_;
    rpos_ = 0;
  }
  uint32_t size = load32(buf_.data() + rpos_);
  return std::span<uint8_t>(buf_.data() + rpos_ + 4, size);
}

void PacketRing::pop() {
  bool writable = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    const size_t cap = buf_.size();
    size_t before = cap - used_;
    size_t s = slot(load32(buf_.data() + rpos_));
    rpos_ += s;
    used_ -= s;
    if (rpos_ == cap) rpos_ = 0;
    --count_;
    // An empty ring with no reservation pending restarts at 0, so the next packet can use the
    // whole buffer; a pending reservation would lose its place.
    if (used_ == 0 && !reservedAt_) rpos_ = wpos_ = 0;
    size_t after = cap - used_;
    // Fires only on crossing lowWater: with lowWater 2048, free room going from 1900 to 2400 calls
    // it, but going from 2400 to 2900 does not.
    writable = onWritable_ && before < lowWater_ && after >= lowWater_;
  }
  notFull_.notify_one();
  if (writable) onWritable_();
}

void PacketRing::close(Error error) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The first close wins; its message is kept under the code kConnClosed.
    closed_ = Error(error.message(), kConnClosed);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  // The callbacks run too, so a side sleeping on an fd sees the close.
  if (onReadable_) onReadable_();
  if (onWritable_) onWritable_();
}

bool PacketRing::closed() const {
  std::lock_guard lock(mu_);
  return closed_.has_value();
}

size_t PacketRing::freeBytes() const {
  std::lock_guard lock(mu_);
  return buf_.size() - used_;
}

bool PacketRing::empty() const {
  std::lock_guard lock(mu_);
  return count_ == 0;
}

}  // namespace ostrel::engine::connectip
