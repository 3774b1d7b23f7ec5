/*
 * Tests the JSON reader's nesting bound and its error text. Each text is run through three routes:
 * the default parse, an ordered parse that leaves the tail unread, and a depth-only check. All
 * three must agree on whether the text is within the bound. Errors carry only an offset, and the
 * tail mode decides whether text after the first value is refused or ignored.
 */
#include "common/json_parse.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// depth brackets open and then as many close, e.g. 2 gives [[]], a nesting of 2.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// depth one-key objects nested around 1, e.g. 2 gives {"k":{"k":1}}.
std::string objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"k\":";
  out += "1";
  return out + std::string(depth, '}');
}

// Nesting is counted over arrays and objects alike, the outermost value
// included; past the bound no tree is built, whatever the tree's kind.
TEST(JsonParse, NestingIsBounded) {
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {arrays(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth), true},
      {"{\"a\":[" + objects(kMaxJsonDepth - 2) + "]}", true},
      {arrays(kMaxJsonDepth + 1), false},
      {"{\"a\":[" + objects(kMaxJsonDepth - 1) + "]}", false},
      {"{\"x\":" + arrays(100000) + ",\"private_key\":\"x\"}", false},
      {std::string(1000000, '['), false},  // refused before the missing ends are noticed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30) + " " + std::to_string(c.text.size()));
    auto plain = parseJson(c.text);
    auto ordered = parseJson<nlohmann::ordered_json>(c.text, JsonTail::NotRead);
    auto checked = checkJsonDepth(c.text);
    EXPECT_EQ(plain.ok(), c.within);
    EXPECT_EQ(ordered.ok(), c.within);
    EXPECT_EQ(checked.ok(), c.within);
    if (c.within) {
      EXPECT_EQ(plain->dump(), ordered->dump());
    } else {
      // The expected message spells out 64, so it holds only while kMaxJsonDepth is 64.
      for (const Error& e : {plain.error(), ordered.error(), checked.error()})
        EXPECT_EQ(e.message(), "json nested deeper than 64 levels");
    }
  }
}

// Errors give a position only: the text may hold a private key.
TEST(JsonParse, ErrorsNeverQuoteTheText) {
  struct Case {
    std::string text;
    JsonTail tail;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"private_key":"c2VjcmV0" "id":1})", JsonTail::Refused, "invalid json at offset 30"},
      {R"({"private_key":"c2VjcmV0"} c2VjcmV0)", JsonTail::Refused, "invalid json at offset 28"},
      {R"({"private_key":"c2VjcmV0"} c2VjcmV0)", JsonTail::NotRead, ""},
      {R"({"a":1} )" + arrays(100000), JsonTail::NotRead, ""},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), JsonTail::Refused, "invalid json at offset 8"},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), JsonTail::NotRead, ""},
      {std::string("{\"a\":\0}", 7), JsonTail::NotRead, "invalid json at offset 6"},
      {"", JsonTail::Refused, "invalid json at offset 1"},
      {"", JsonTail::NotRead, "invalid json at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parseJson(c.text, c.tail);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    if (r) {
      EXPECT_EQ(r->size(), 1u);
    }
  }
  auto checked = checkJsonDepth(R"({"private_key":"c2VjcmV0" "id":1})");
  EXPECT_TRUE(checked) << "syntax is the building parser's business";
}

}  // namespace
}  // namespace ostrel
