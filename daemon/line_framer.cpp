#include "daemon/line_framer.h"

#include <algorithm>

namespace ostrel::daemon {

LineFramer::LineFramer(ByteBudget& budget, Limits limits) : limits_(limits), borrowed_(budget) { moveTo(limits_.initial); }

void LineFramer::moveTo(size_t capacity) {
  // A fresh string takes exactly what it is asked to reserve; one that grows
  // may take twice what it had.
  std::string moved;
  moved.reserve(capacity);
  moved.append(text_, start_);
  text_.swap(moved);
  start_ = 0;
}

std::optional<std::string_view> LineFramer::line() {
  std::string_view rest = std::string_view(text_).substr(start_);
  size_t nl = rest.find('\n', scanned_);
  std::string_view line;
  if (nl != std::string_view::npos) {
    line = rest.substr(0, nl);
    taken_ = nl + 1;
  } else {
    scanned_ = rest.size();
    if (!finished_ || rest.empty()) return std::nullopt;
    line = rest;
    taken_ = rest.size();
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LineFramer::pop() {
  if (!taken_) return;
  start_ += *taken_;
  taken_.reset();
  scanned_ = 0;
  if (start_ == text_.size()) {
    text_.clear();
    start_ = 0;
  }
  // The long line is served: its room goes back to the other connections.
  if (borrowed_.held() > 0 && unserved() <= limits_.initial) {
    moveTo(limits_.initial);
    borrowed_.release();
  }
}

size_t LineFramer::room() const { return unserved() >= limits_.maxLine ? 0 : limits_.maxLine - unserved(); }

bool LineFramer::append(std::string_view bytes) {
  if (bytes.size() > room()) return false;
  size_t need = unserved() + bytes.size();
  if (start_ > 0 && text_.size() + bytes.size() > text_.capacity()) moveTo(text_.capacity());
  if (need > text_.capacity()) {
    size_t grown = std::min(limits_.maxLine, std::max(need, 2 * text_.capacity()));
    if (!borrowed_.growTo(grown - limits_.initial)) return false;
    moveTo(grown);
  }
  text_.append(bytes);
  return true;
}

}  // namespace ostrel::daemon
