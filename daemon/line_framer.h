// The control socket's framing: lines ended by "\n", a "\r" right before it
// dropped, and at the end of the stream a last line without "\n" still
// counts. A line must fit in maxLine together with its "\n". A connection
// buffers initial bytes of its own; room beyond that comes from the budget
// its server shares among all connections, and goes back once the long line
// is served.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_budget.h"

namespace ostrel::daemon {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLine = 1024 * 1024;  // a line and its "\n" must fit

class LineFramer {
 public:
  struct Limits {
    size_t initial = kInitialLineBuffer;
    size_t maxLine = kMaxLine;
  };
  explicit LineFramer(ByteBudget& budget) : LineFramer(budget, Limits{}) {}
  LineFramer(ByteBudget& budget, Limits limits);
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  // The next line, valid until pop(); none until more bytes come (or, after
  // finish(), when nothing is left).
  std::optional<std::string_view> line();
  // Done with the line that line() gave.
  void pop();

  // How many bytes the next read may bring; 0 once the unfinished line has
  // filled maxLine: it is too long, and the stream cannot go on.
  size_t room() const;
  // Bytes read, at most room(); false when the shared budget has no room
  // for them, which ends the stream as a line too long does.
  [[nodiscard]] bool append(std::string_view bytes);
  // The end of the stream: what is left is the last line.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

  // Bytes of memory held: limits.initial and at most the budget's share.
  size_t capacity() const { return text_.capacity(); }

 private:
  size_t unserved() const { return text_.size() - start_; }
  // Moves the unserved bytes into a buffer of exactly `capacity` bytes.
  void moveTo(size_t capacity);

  const Limits limits_;
  ByteBudget::Share borrowed_;  // beyond limits_.initial
  std::string text_;
  size_t start_ = 0;             // text_ before it is served
  size_t scanned_ = 0;           // unserved bytes known to hold no "\n"
  std::optional<size_t> taken_;  // bytes the line handed out spans, "\n" included
  bool finished_ = false;
};

}  // namespace ostrel::daemon
