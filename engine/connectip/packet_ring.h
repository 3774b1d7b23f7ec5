// A fixed-size ring of variable-length packets between one producer thread
// and one consumer thread (a pump and a transport's I/O thread). Each packet
// is contiguous; the producer writes it in place (reserve, commit) and the
// consumer reads it in place (front, pop), so nothing is allocated or copied
// twice. Either side may block or poll; close() wakes both for good.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace ostrel::engine::connectip {

class PacketRing {
 public:
  explicit PacketRing(size_t capacityBytes);

  // Room for a packet of up to size bytes. wait: blocks until there is room;
  // otherwise an empty span when full. Fails once closed (the close error),
  // and with kBadPacket when size can never fit.
  Result<std::span<uint8_t>> reserve(size_t size, bool wait);
  // Publishes the reserved packet with its real size (at most the reserved).
  void commit(size_t size);

  // The oldest packet. wait: blocks until there is one; otherwise an empty
  // span when there is none. After close() the packets still queued are
  // handed out first, then every call fails with the close error.
  Result<std::span<uint8_t>> front(bool wait);
  void pop();

  // Wakes every waiter; later calls fail with error (code kConnClosed).
  void close(Error error);
  bool closed() const;

  size_t freeBytes() const;
  bool empty() const;

  // Set before use. onReadable runs (without the lock) when a commit makes the
  // ring non-empty; onWritable when a pop raises the free room from below
  // lowWater to at least lowWater. They let a polling side sleep on an fd.
  void setOnReadable(std::function<void()> fn) { onReadable_ = std::move(fn); }
  void setOnWritable(size_t lowWater, std::function<void()> fn) {
    lowWater_ = lowWater;
    onWritable_ = std::move(fn);
  }

 private:
  static constexpr uint32_t kWrap = 0xffffffff;
  static size_t slot(size_t size) { return (size + 4 + 3) & ~size_t(3); }
  std::optional<size_t> placeLocked(size_t need) const;

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<uint8_t> buf_;
  size_t rpos_ = 0, wpos_ = 0, used_ = 0;
  size_t count_ = 0;
  std::optional<size_t> reservedAt_;
  size_t lowWater_ = 0;
  std::optional<Error> closed_;
  std::function<void()> onReadable_, onWritable_;
};

}  // namespace ostrel::engine::connectip
