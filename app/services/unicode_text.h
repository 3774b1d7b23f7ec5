// Text as the app's tools hand it over: bytes that may or may not be UTF-8,
// with line breaks of any Unicode kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

bool isValidUtf8(std::string_view bytes);

// The bytes when they are valid UTF-8, otherwise the empty text.
std::string utf8OrEmpty(std::string bytes);

// Splits at every line break (LF, CR, CR LF, VT, FF, NEL, U+2028, U+2029) and
// drops the empty lines that runs of breaks leave.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

}  // namespace ostrel::app
