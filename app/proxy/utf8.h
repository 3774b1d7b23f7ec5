// UTF-8 validity, for names and heads that must decode as text.
#pragma once

#include <string_view>

namespace ostrel::app {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace ostrel::app
