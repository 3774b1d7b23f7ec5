/*
 * Checks that InfoPlist::parse, for binary and XML property lists alike, refuses data that would
 * cost the parser too much or that breaks its rules, while still reading ordinary lists. Each case
 * builds data with the probe_fixtures helpers or the small builders here, parses it, and asks for
 * a text. A refused list answers every text lookup with nullopt, so a missing CFBundleName is how
 * each case shows refusal. The cases cover nesting and repeated references, damage to the binary
 * trailer and tables, and a NUL inside keys, values and comments.
 */
#include "app/services/info_plist.h"

#include <gtest/gtest.h>

#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using ostrel::testing::binaryDictPlist;
using ostrel::testing::bplistAscii;
using ostrel::testing::bplistUtf16;
using ostrel::testing::nestedBinaryPlist;
using namespace std::string_literals;

// Writes depth opening tags and then as many closing ones, so nested(2) with the defaults gives
// "<array><array></array></array>"; each level adds the lengths of both tags, which is 15 bytes
// for arrays.
std::string nested(size_t depth, const std::string& open = "<array>", const std::string& close = "</array>") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// {CFBundleName: "Nested", Nest: [t, t, ...]}: `copies` references to one
// text t of `size` bytes.
std::string copiedTextPlist(size_t copies, size_t size) {
  using namespace ostrel::testing;
  std::string dict(1, '\xD2'), array = bplistMarker(0xA0, copies);
  // Objects take bplistOf's order, indexes 0 to 5: the dictionary, its two keys, the value
  // "Nested", the array and the text. The dictionary lists its key references 1 and 2 and then its
  // value references 3 and 4, four bytes each.
  for (uint64_t ref : {1, 2, 3, 4}) bplistBigEndian(dict, ref, 4);
  // Every element points at object 5, so the text is stored once but expanded copies times: 200
  // copies of 1 MiB stand for 200 MiB, while the data stays near 1 MiB.
  for (size_t i = 0; i < copies; ++i) bplistBigEndian(array, 5, 4);
  return bplistOf({dict, bplistAscii("CFBundleName"), bplistAscii("Nest"), bplistAscii("Nested"), array,
                   bplistAscii(std::string(size, 't'))});
}

std::string xmlPlist(const std::string& nest) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleName</key><string>Nested</string><key>Nest</key>" +
         nest + "</dict></plist>";
}

// The parser recurses once per level and copies a value once per reference,
// a text as well as a container: data beyond what any real Info.plist holds
// is refused before it gets there.
TEST(InfoPlist, NestingAndCopiesBeyondAnyRealOneAreRefused) {
  // opens: whether CFBundleName can still be read, that is, whether the list was accepted.
  struct Case {
    const char* what;
    std::string data;
    bool opens;
  } cases[] = {
      {"binary, 90 levels", nestedBinaryPlist("Nested", 90), true},
      {"binary, 100,000 levels", nestedBinaryPlist("Nested", 100000), false},
      {"binary, 2^40 copies of one array", nestedBinaryPlist("Nested", 40, 2), false},
      {"binary, 2^12 copies", nestedBinaryPlist("Nested", 12, 2), true},
      {"binary, 200 copies of a text of 1 MiB", copiedTextPlist(200, 1 << 20), false},
      {"binary, 8 copies of a text of 1 MiB", copiedTextPlist(8, 1 << 20), true},
      {"XML, 90 levels", xmlPlist(nested(90)), true},
      {"XML, 270,000 levels", xmlPlist(nested(270000)), false},
      {"XML, 150,000 dictionaries", xmlPlist(nested(150000, "<dict><key>k</key>", "</dict>")), false},
      // As for the parser, a quoted value hides a '>' and a comment hides everything.
      {"XML, 150,000 levels with attributes", xmlPlist(nested(150000, "<array a=\"/>\">")), false},
      {"XML, levels in a comment", xmlPlist("<array><!--" + nested(270000) + "--></array>"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps every input under 4 MiB so that a refusal comes from depth or copies and not from raw
    // size. For example, 270,000 array levels at 15 bytes each take 4,050,000 of the 4,194,304
    // bytes allowed.
    ASSERT_LT(c.data.size(), size_t{4} << 20);
    EXPECT_EQ(InfoPlist::parse(c.data).text("CFBundleName"), c.opens ? std::optional<std::string>("Nested") : std::nullopt);
  }
}

// A binary trailer or container that points outside the data is refused
// without reading past it.
TEST(InfoPlist, BrokenBinaryTablesAreRefused) {
  const std::string good = nestedBinaryPlist("Nested", 3);
  ASSERT_EQ(InfoPlist::parse(good).text("CFBundleName"), "Nested");
  // The trailer is the last 32 bytes; each case overwrites a field in it, or bytes inside the
  // objects.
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
    // The replacement has the same length as what it overwrites, so only the named field changes.
    // The third case, seven zero bytes then 0x7f read big-endian, claims 127 objects.
    bad.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_EQ(InfoPlist::parse(bad).text("CFBundleName"), std::nullopt);
    // The same offset also serves as a cut: data ending there loses the rest of its trailer or
    // tables, and it must be refused as well.
    EXPECT_EQ(InfoPlist::parse(good.substr(0, c.at)).text("CFBundleName"), std::nullopt);  // cut short there
  }
}

// Unlike xmlPlist, there is no DOCTYPE and no Nest key: just the given entries inside a
// dictionary.
std::string xmlDict(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

// The library aborts on a text that holds a NUL, or cuts it short there, a
// key as well as a value: a dictionary holding one is refused as malformed.
TEST(InfoPlist, ATextHoldingANulRefusesTheDictionary) {
  // Every case shares this name, so a refused dictionary shows as a missing CFBundleName even
  // though the NUL sits in another entry.
  const std::string name = "<key>CFBundleName</key><string>Evil</string>";
  // The s suffix makes each literal a std::string of its full length, so the NUL and everything
  // after it stay in the data.
  struct Case {
    const char* what;
    std::string data;
    bool opens;
  } cases[] = {
      {"XML without a NUL", xmlDict(name + "<key>CFBundleExecutable</key><string>evil</string>"), true},
      {"XML value", xmlDict(name + "<key>CFBundleExecutable</key><string>ev\0il</string>"s), false},
      {"XML value in CDATA", xmlDict(name + "<key>CFBundleExecutable</key><string><![CDATA[ev\0il]]></string>"s), false},
      {"XML key", xmlDict(name + "<key>CFBundleExecutable\0x</key><string>evil</string>"s), false},
      {"XML comment", xmlDict(name + "<!-- \0 --><key>CFBundleExecutable</key><string>evil</string>"s), false},
      {"binary without a NUL",
       binaryDictPlist({{bplistAscii("CFBundleName"), bplistAscii("Evil")},
                        {bplistAscii("CFBundleExecutable"), bplistUtf16(u"evil")}}),
       true},
      {"binary ASCII value",
       binaryDictPlist({{bplistAscii("CFBundleName"), bplistAscii("Evil")},
                        {bplistAscii("CFBundleExecutable"), bplistAscii("ev\0il"s)}}),
       false},
      {"binary UTF-16 value",
       binaryDictPlist({{bplistAscii("CFBundleName"), bplistAscii("Evil")},
                        {bplistAscii("CFBundleExecutable"), bplistUtf16(u"ev\0il"s)}}),
       false},
      {"binary ASCII key",
       binaryDictPlist({{bplistAscii("CFBundleName"), bplistAscii("Evil")},
                        {bplistAscii("CFBundleExecutable\0x"s), bplistAscii("evil")}}),
       false},
      {"binary UTF-16 key",
       binaryDictPlist({{bplistAscii("CFBundleName"), bplistAscii("Evil")},
                        {bplistUtf16(u"CFBundleExecutable\0x"s), bplistAscii("evil")}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfoPlist info = InfoPlist::parse(c.data);
    EXPECT_EQ(info.text("CFBundleName"), c.opens ? std::optional<std::string>("Evil") : std::nullopt);
    EXPECT_EQ(info.text("CFBundleExecutable"), c.opens ? std::optional<std::string>("evil") : std::nullopt);
    // The lookup of the bad key as a flag must not yield true either, whether the list was refused
    // or not.
    EXPECT_FALSE(info.flag("CFBundleExecutable"));
  }
}

}  // namespace
}  // namespace ostrel::app
