// The control socket's line framing as handleConn drives it, with small
// limits so that long lines and a spent budget are reached: every line
// served is the stream's next line; the stream stops early only for a line
// too long or a budget with no room; memory stays within each connection's
// own bytes and the shared budget, and every byte of it goes back.
//
// Input: limits (initial buffer, longest line, budget, bytes another
// connection holds, read size), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_budget.h"
#include "daemon/line_framer.h"

using namespace ostrel;
using namespace ostrel::daemon;

namespace {

// The lines the stream holds, up to one too long to serve.
std::vector<std::string> expectedLines(std::string_view stream, size_t maxLine, bool& tooLong) {
  std::vector<std::string> out;
  tooLong = false;
  while (!stream.empty()) {
    size_t nl = stream.find('\n');
    size_t len = nl == std::string_view::npos ? stream.size() : nl;
    if (len + 1 > maxLine) {
      tooLong = true;
      break;
    }
    std::string_view line = stream.substr(0, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    stream.remove_prefix(nl == std::string_view::npos ? len : len + 1);
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Fresh strings reserve exactly from 30 bytes on.
  LineFramer::Limits limits{30 + size_t{data[0]} % 64, 1 + size_t{data[1]}};
  const size_t total = size_t{data[2]} * 2;
  const size_t otherHolds = size_t{data[3]};
  const size_t piece = 1 + size_t{data[4]} % 97;
  std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

  ByteBudget budget(total);
  std::vector<std::string> served;
  bool refused = false, cut = false;
  {
    // Another connection in the middle of a long line.
    LineFramer other(budget, limits);
    std::string filler(std::min(otherHolds, other.room()), 'x');
    bool otherIn = other.append(filler);
    LineFramer lines(budget, limits);
    auto withinBudget = [&] {
      size_t own = 2 * std::max<size_t>(limits.initial, 30);
      return lines.capacity() + other.capacity() <= own + (total - budget.left());
    };
    std::string_view rest = stream;
    for (;;) {
      if (auto line = lines.line()) {
        check(line->size() < limits.maxLine);
        served.emplace_back(*line);
        lines.pop();
        check(withinBudget());
        continue;
      }
      if (lines.finished()) break;
      size_t room = std::min(piece, lines.room());
      if (room == 0) {
        cut = true;
        break;
      }
      if (rest.empty()) {
        lines.finish();
        continue;
      }
      std::string_view chunk = rest.substr(0, room);
      rest.remove_prefix(chunk.size());
      if (!lines.append(chunk)) {
        refused = true;
        break;
      }
      check(withinBudget());
    }
    // The other connection's line ends; its room goes back.
    if (otherIn && other.append("\n")) {
      check(other.line().has_value());
      other.pop();
    }
  }
  check(budget.left() == total);

  bool tooLong = false;
  auto want = expectedLines(stream, limits.maxLine, tooLong);
  check(served.size() <= want.size());
  check(std::equal(served.begin(), served.end(), want.begin()));
  if (!refused) {
    check(served == want);
    check(cut == tooLong);
  }
  // Room beyond its own bytes was there: nothing is refused.
  if (total >= limits.maxLine + otherHolds) check(!refused);
  return 0;
}
