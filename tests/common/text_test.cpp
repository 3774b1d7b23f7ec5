/*
 * Tests the text helpers: Go-style quoting, UTF-8 checking and repair, Go-style durations, and
 * small splitting, number and path functions.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Text, GoQuoteEscapesLikeStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"→ é", "\"→ é\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuote(in), want) << in;
}

TEST(Text, Utf8ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain → é 😀", true, "plain → é 😀"},
      {"a\xff" "b", false, "a\uFFFDb"},
      {"\xc3", false, "\uFFFD"},                         // cut short
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},               // overlong
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf8\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},      // no such lead byte
      {"\xfe\xff", false, "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << goQuote(c.in);
    EXPECT_EQ(toValidUtf8(c.in), c.replaced) << goQuote(c.in);
  }
}

TEST(Text, GoDuration) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},           {1'000'000'000, "1s"},        {1'500'000'000, "1.5s"},
      {32'000'000'000, "32s"}, {250'000'000, "250ms"},  {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"}, {1500, "1.5µs"},     {-2'000'000'000, "-2s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(goDuration(ns), want);
}

TEST(Text, SplittingAndTrimming) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(fields("  a  b\tc \n"), (std::vector<std::string>{"a", "b", "c"}));
  // split keeps empty fields, splitLines takes \r\n as one break and keeps a blank line, and
  // fields folds runs of blanks.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("4x"), std::nullopt);
  // joinPath leaves one slash at the join; parseInt refuses trailing text.
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(dirName("/a/b/c.yml"), "/a/b");
}

}  // namespace
}  // namespace ostrel
