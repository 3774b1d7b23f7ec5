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
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("4x"), std::nullopt);
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(dirName("/a/b/c.yml"), "/a/b");
}

}  // namespace
}  // namespace ostrel
