// Small text helpers shared by every component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);
bool containsFold(std::string_view haystack, std::string_view needle);

// Splits at every occurrence of sep (empty fields kept).
std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> splitLines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::optional<int64_t> parseInt(std::string_view s);
std::optional<uint64_t> parseUint(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);
// s with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Decodes the well-formed UTF-8 character at s[i] (i < s.size()) into rune;
// returns its length in bytes, 0 when the byte at i starts none.
size_t decodeRune(std::string_view s, size_t i, char32_t& rune);

// Double-quoted with Go's escapes (strconv.Quote): \" \\ \n \t, \xNN for other
// control bytes and invalid UTF-8, \u/\U for non-printable runes.
std::string goQuote(std::string_view s);

// Go's time.Duration text: "1s", "1.5s", "250ms", "2m0s".
std::string goDuration(int64_t nanoseconds);

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace ostrel
