#include "app/services/info_plist.h"

#include <gtest/gtest.h>

#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using ostrel::testing::nestedBinaryPlist;

std::string nested(size_t depth, const std::string& open = "<array>", const std::string& close = "</array>") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

std::string xmlPlist(const std::string& nest) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>Nested</string><key>Nest</key>" +
         nest + "</dict></plist>";
}

// The parser recurses once per level and copies a value once per reference:
// data beyond what any real Info.plist holds is refused before it gets there.
TEST(InfoPlist, NestingAndCopiesBeyondAnyRealOneAreRefused) {
  struct Case {
    const char* what;
    std::string data;
    bool opens;
  } cases[] = {
      {"binary, 90 levels", nestedBinaryPlist("Nested", 90), true},
      {"binary, 100,000 levels", nestedBinaryPlist("Nested", 100000), false},
      {"binary, 2^40 copies of one array", nestedBinaryPlist("Nested", 40, 2), false},
      {"binary, 2^12 copies", nestedBinaryPlist("Nested", 12, 2), true},
      {"XML, 90 levels", xmlPlist(nested(90)), true},
      {"XML, 270,000 levels", xmlPlist(nested(270000)), false},
      {"XML, 150,000 dictionaries", xmlPlist(nested(150000, "<dict><key>k</key>", "</dict>")), false},
      // As for the parser, a quoted value hides a '>' and a comment hides everything.
      {"XML, 150,000 levels with attributes", xmlPlist(nested(150000, "<array a=\"/>\">")), false},
      {"XML, levels in a comment", xmlPlist("<array><!--" + nested(270000) + "--></array>"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.data.size(), size_t{4} << 20);
    EXPECT_EQ(InfoPlist::parse(c.data).text("CFBundleName"), c.opens ? std::optional<std::string>("Nested") : std::nullopt);
  }
}

// A binary trailer or container that points outside the data is refused
// without reading past it.
TEST(InfoPlist, BrokenBinaryTablesAreRefused) {
  const std::string good = nestedBinaryPlist("Nested", 3);
  ASSERT_EQ(InfoPlist::parse(good).text("CFBundleName"), "Nested");
  const size_t trailer = good.size() - 32;
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  } cases[] = {
      {"offset size 0", trailer + 6, std::string(1, '\0')},
      {"reference size 0", trailer + 7, std::string(1, '\0')},
      {"more objects than the table holds", trailer + 8, std::string(7, '\0') + "\x7f"},
      {"root past the objects", trailer + 16, std::string(8, '\xff')},
      {"table past the end", trailer + 24, std::string(8, '\xff')},
      {"a dictionary of 15+ entries with a count past the table", 8, "\xDF\x13\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"an array reference past the objects", good.find('\xA1') + 1, "\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_EQ(InfoPlist::parse(bad).text("CFBundleName"), std::nullopt);
    EXPECT_EQ(InfoPlist::parse(good.substr(0, c.at)).text("CFBundleName"), std::nullopt);  // cut short there
  }
}

}  // namespace
}  // namespace ostrel::app
