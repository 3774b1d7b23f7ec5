// The DNS proxy's TCP framing as its connections drive it, with small limits
// so that long messages and a spent budget are reached: reads of any size
// into the space it offers, pipelined messages, lengths of zero and beyond
// the longest. Every message served is the stream's next one; the stream
// stops early only for a length beyond the longest or a message the budget
// has no room for; memory stays within each connection's own bytes and the
// shared budget, and every byte of it goes back.
//
// Input: limits (own buffer, longest message, budget, what another
// connection borrows, read size), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_budget.h"
#include "daemon/dns/tcp_framer.h"

using namespace ostrel;
using namespace ostrel::daemon::dns;

namespace {

struct Expected {
  std::vector<std::string> messages;
  bool tooLong = false;  // the next length is beyond the longest
  size_t next = 0;       // the length of the message after them, when begun
};

Expected expectedMessages(std::string_view stream, size_t maxMessage) {
  Expected e;
  while (stream.size() >= 2) {
    size_t len = size_t{static_cast<uint8_t>(stream[0])} << 8 | static_cast<uint8_t>(stream[1]);
    e.next = len;
    if (len > maxMessage) {
      e.tooLong = true;
      break;
    }
    if (stream.size() < 2 + len) break;
    e.messages.emplace_back(stream.substr(2, len));
    stream.remove_prefix(2 + len);
    e.next = 0;
  }
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds bytes to f as a connection's reads would; false when it broke.
bool feed(TcpFramer& f, std::string_view& rest, size_t piece, std::vector<std::string>* served) {
  for (;;) {
    if (auto m = f.message()) {
      if (served) served->emplace_back(*m);
      f.pop();
      continue;
    }
    auto space = f.space();
    if (space.empty()) {
      check(f.broken());
      return false;
    }
    if (rest.empty()) return true;
    size_t n = std::min({piece, space.size(), rest.size()});
    std::memcpy(space.data(), rest.data(), n);
    rest.remove_prefix(n);
    f.commit(n);
    if (!served) return true;  // the other connection: one read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  TcpFramer::Limits limits{2 + size_t{data[0]} % 64, data[1] == 255 ? 65535 : size_t{data[1]} * 4};
  const size_t total = size_t{data[2]} * 8;
  const size_t otherWants = size_t{data[3]} * 2;
  const size_t piece = 1 + size_t{data[4]} % 97;
  std::string_view stream(reinterpret_cast<const char*>(data + 5), size - 5);

  ByteBudget budget(total);
  std::vector<std::string> served;
  bool broke = false;
  {
    // Another connection in the middle of a long message.
    TcpFramer other(budget, limits);
    std::string header{static_cast<char>(otherWants >> 8), static_cast<char>(otherWants & 0xff)};
    std::string_view otherRest = header;
    feed(other, otherRest, 2, nullptr);
    (void)other.space();  // borrows for it, when it may

    TcpFramer framer(budget, limits);
    std::string_view rest = stream;
    broke = !feed(framer, rest, piece, &served);
    size_t own = 2 * std::max<size_t>(limits.initial, 2);
    check(framer.capacity() + other.capacity() <= own + (total - budget.left()));
    for (const auto& m : served) check(m.size() <= limits.maxMessage);
  }
  check(budget.left() == total);

  Expected want = expectedMessages(stream, limits.maxMessage);
  check(served.size() <= want.messages.size());
  check(std::equal(served.begin(), served.end(), want.messages.begin()));
  if (!broke) {
    check(served == want.messages);
    check(!want.tooLong);
  }
  if (want.tooLong) check(broke);
  // Room for any message and the other's: nothing is refused for want of it.
  if (total >= limits.maxMessage + 2 + otherWants + 2) check(broke == want.tooLong);
  return 0;
}
