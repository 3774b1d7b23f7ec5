/*
 * Checks UTF-8 and splits text into non-empty lines. isValidUtf8 steps through the text one
 * sequence at a time with sequenceLength and fails at the first byte that starts no well-formed
 * sequence. nonEmptyLines scans byte by byte with breakLength and cuts at each break.
 */
#include "app/services/unicode_text.h"

namespace ostrel::app {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Narrowing the second byte rejects overlong forms (E0, F0), surrogates (ED) and code points
  // past U+10FFFF (F4): "E0 80 80" fails since 0x80 < 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (i + n > s.size() || at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return n;
}

// Length of the line break at s[i], 0 when there is none.
size_t breakLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // CR LF is one two-byte break.
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  // The byte-wise prefix tests also work inside text that is not valid UTF-8.
  std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;                                    // NEL
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // LS, PS
  return 0;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// All or nothing: one bad byte empties the whole text.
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
    // The i > start test drops the empty pieces that leading breaks or runs of breaks leave:
    // "a\r\n\nb" gives "a", "b".
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  // The last line may end without a break.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace ostrel::app
