#include "app/services/unicode_text.h"

namespace ostrel::app {

namespace {

// Length of the line break at s[i], 0 when there is none.
size_t breakLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;                                    // NEL
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // LS, PS
  return 0;
}

}  // namespace

std::string utf8OrEmpty(std::string bytes) { return isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = breakLength(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace ostrel::app
