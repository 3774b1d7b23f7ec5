// The DNS over TCP framing as the proxy's connections drive it: every stream
// read in pieces of every size gives the same messages, and a message that
// cannot be kept ends the stream with the budget whole again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/dns/tcp_framer.h"

namespace ostrel::daemon::dns {
namespace {

std::string framed(const std::string& message) {
  return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xff)} + message;
}

struct Outcome {
  std::vector<std::string> messages;
  bool broken = false;
};

// Reads stream in pieces of `piece` bytes at most, as a connection would.
Outcome readInPieces(TcpFramer& framer, std::string_view stream, size_t piece) {
  Outcome out;
  for (;;) {
    if (auto m = framer.message()) {
      out.messages.emplace_back(*m);
      framer.pop();
      continue;
    }
    auto space = framer.space();
    if (space.empty() || stream.empty()) break;
    size_t n = std::min({piece, space.size(), stream.size()});
    std::memcpy(space.data(), stream.data(), n);
    stream.remove_prefix(n);
    framer.commit(n);
  }
  out.broken = framer.broken();
  return out;
}

TEST(TcpFramer, EveryPieceSizeGivesTheSameMessages) {
  const std::string longer(300, 'q');  // beyond the 64 bytes of its own
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> messages;
    bool broken;
  } cases[] = {
      {"pipelined", framed("one") + framed("two") + framed("three"), {"one", "two", "three"}, false},
      {"zero length", framed("") + framed("after"), {"", "after"}, false},
      {"a message begun at the end", framed("whole") + framed("cut").substr(0, 3), {"whole"}, false},
      {"a length begun at the end", framed("whole") + "\x01", {"whole"}, false},
      {"longer than the buffer, borrowing", framed(longer) + framed("x"), {longer, "x"}, false},
      {"beyond the longest message", framed("ok") + framed(std::string(1001, 'x')) + framed("never"), {"ok"}, true},
      {"beyond the budget", framed("ok") + framed(std::string(700, 'x')), {"ok"}, true},
  };
  for (const auto& c : cases) {
    for (size_t piece = 1; piece <= c.stream.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ByteBudget budget(512);
      {
        TcpFramer framer(budget, {.initial = 64, .maxMessage = 1000});
        Outcome got = readInPieces(framer, c.stream, piece);
        EXPECT_EQ(got.messages, c.messages);
        EXPECT_EQ(got.broken, c.broken);
        EXPECT_LE(framer.capacity(), 64 + 512 - budget.left());
      }
      EXPECT_EQ(budget.left(), 512u);
    }
  }
}

// Room borrowed for a long message goes back once it is served, so that the
// next connection's long message finds it.
TEST(TcpFramer, BorrowedRoomGoesBackOnceTheLongMessageIsServed) {
  ByteBudget budget(400);
  TcpFramer first(budget, {.initial = 64, .maxMessage = 1000});
  TcpFramer second(budget, {.initial = 64, .maxMessage = 1000});
  std::string stream = framed(std::string(300, 'a')) + framed("b");
  EXPECT_EQ(readInPieces(first, stream, 1000).messages.size(), 2u);
  EXPECT_EQ(first.capacity(), 64u);
  EXPECT_EQ(budget.left(), 400u);
  EXPECT_FALSE(readInPieces(second, stream, 1000).broken);
}

}  // namespace
}  // namespace ostrel::daemon::dns
