// DNS over TCP framing (RFC 1035 4.2.2): each message follows its length,
// two bytes in network order; a client may send many before it reads an
// answer. Reads go straight into the framer's buffer, and may bring a part
// of a message or several. A connection buffers `initial` bytes of its own;
// a message longer than that borrows the room it needs from the budget its
// server shares among all connections, and gives it back once it is served.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/byte_budget.h"

namespace ostrel::daemon::dns {

inline constexpr size_t kTcpInitialBuffer = 4 * 1024;

class TcpFramer {
 public:
  struct Limits {
    size_t initial = kTcpInitialBuffer;  // at least 2: a length always fits
    size_t maxMessage = 65535;
  };
  explicit TcpFramer(ByteBudget& budget) : TcpFramer(budget, Limits{}) {}
  TcpFramer(ByteBudget& budget, Limits limits);
  TcpFramer(const TcpFramer&) = delete;
  TcpFramer& operator=(const TcpFramer&) = delete;

  // The next message whole (empty for a length of 0), valid until pop();
  // none until more bytes come.
  std::optional<std::string_view> message();
  // Done with the message that message() gave.
  void pop();

  // Where the next read puts its bytes, once message() has none: room for
  // at least the rest of the message begun. Empty once the stream cannot go
  // on (broken()).
  std::span<char> space();
  // n bytes read into space().
  void commit(size_t n);
  // A length beyond maxMessage, or no room in the budget for the message.
  bool broken() const { return broken_; }

  // Bytes of memory held: limits.initial, and what is borrowed beyond it.
  size_t capacity() const { return capacity_; }

 private:
  size_t unserved() const { return end_ - start_; }
  // Makes room for the message begun to arrive whole; false when it cannot.
  bool fit();
  // Moves the unserved bytes to the front of a buffer of `capacity` bytes.
  void moveTo(size_t capacity);

  const Limits limits_;
  ByteBudget::Share borrowed_;  // beyond limits_.initial
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // the first byte not served
  size_t end_ = 0;    // the end of the bytes read
  size_t taken_ = 0;  // bytes the message handed out spans, its length included
  bool broken_ = false;
};

}  // namespace ostrel::daemon::dns
