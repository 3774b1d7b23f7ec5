/*
 * Keeps one connection's DNS-over-TCP bytes in a single buffer, between start_ (the first unserved
 * byte) and end_. message() reads the length at start_ and hands out the message once it is whole;
 * pop() moves past it. space() calls fit() to compact or grow the buffer so the current message
 * can arrive whole. Room beyond limits.initial is borrowed from the shared budget, and pop()
 * returns it once the unserved bytes fit again.
 */
#include "daemon/dns/tcp_framer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ostrel::daemon::dns {

TcpFramer::TcpFramer(ByteBudget& budget, Limits limits)
    : limits_{std::max<size_t>(limits.initial, 2), limits.maxMessage}, borrowed_(budget) {
  moveTo(limits_.initial);
}

void TcpFramer::moveTo(size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  size_t keep = unserved();
  if (keep > 0) std::memcpy(fresh.get(), buf_.get() + start_, keep);
  buf_ = std::move(fresh);
  capacity_ = capacity;
  start_ = 0;
  end_ = keep;
}

namespace {

size_t lengthAt(const char* p) {
  return static_cast<size_t>(static_cast<uint8_t>(p[0])) << 8 | static_cast<uint8_t>(p[1]);
}

}  // namespace

std::optional<std::string_view> TcpFramer::message() {
  if (broken_ || unserved() < 2) return std::nullopt;
  size_t len = lengthAt(buf_.get() + start_);
  // A length over maxMessage breaks the stream for good, and later calls return nothing.
  if (len > limits_.maxMessage) {
    broken_ = true;
    return std::nullopt;
  }
  if (unserved() < 2 + len) return std::nullopt;
  taken_ = 2 + len;
  return std::string_view(buf_.get() + start_ + 2, len);
}

void TcpFramer::pop() {
  if (taken_ == 0) return;
  start_ += taken_;
  taken_ = 0;
  if (start_ == end_) start_ = end_ = 0;
  // The long message is served: its room goes back to the other connections.
  if (borrowed_.held() > 0 && unserved() <= limits_.initial) {
    moveTo(limits_.initial);
    borrowed_.release();
  }
}

bool TcpFramer::fit() {
  if (broken_) return false;
  if (unserved() < 2) {
    // Only part of a length has arrived and the buffer's end is reached, so those bytes are slid
    // to the front.
    if (end_ == capacity_) moveTo(capacity_);
    return true;
  }
  size_t len = lengthAt(buf_.get() + start_);
  if (len > limits_.maxMessage) {
    broken_ = true;
    return false;
  }
  size_t need = 2 + len;
  if (need > capacity_) {
    // Only the room beyond initial is borrowed: a need of 5002 with initial 4096 borrows 906.
    if (!borrowed_.growTo(need - limits_.initial)) {
      broken_ = true;
      return false;
    }
    moveTo(need);
  } else if (start_ + need > capacity_ || end_ == capacity_) {
    moveTo(capacity_);
  }
  return true;
}

std::span<char> TcpFramer::space() {
  if (!fit()) return {};
  return {buf_.get() + end_, capacity_ - end_};
}

void TcpFramer::commit(size_t n) { end_ = std::min(capacity_, end_ + n); }

}  // namespace ostrel::daemon::dns
