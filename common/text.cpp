/*
 * Text helpers in Go's conventions: trimming and splitting on ASCII whitespace, integer parsing
 * that must consume the whole string, UTF-8 decoding and validation, Go-style quoting, and Go's
 * duration and path forms. decodeRune is the common core: isValidUtf8, toValidUtf8 and goQuote all
 * walk a string with it and treat its 0 as one bad byte to step over.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace ostrel {

namespace {
// ASCII whitespace only, independent of the locale, so bytes of UTF-8 text never count as space.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

// n separators give n + 1 parts: "a,,b" gives "a", "", "b", and an empty string gives one empty
// part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Runs of whitespace separate fields and empty fields are never made; all-space input gives none.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A final newline adds no empty line and a '\r' before each newline is dropped: "a\r\nb\n" gives
// "a", "b"; "\n" gives one empty line.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t pos = s.find('\n', start);
    if (pos == std::string_view::npos) pos = s.size();
    std::string_view line = s.substr(start, pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = pos + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars takes no '+', so one is removed first; overflow and trailing text both give
  // nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// No sign is accepted at all: "-1" and "+1" both give nullopt.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns the length of the sequence at i (i must be inside s), or 0 when it is not valid UTF-8; r
// is set only on success.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) { r = c; return 1; }
  // Lead bytes 0xC0, 0xC1 and 0xF5 upward can only start overlong or out-of-range forms and are
  // refused at once.
  size_t n = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  r = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and values past
  // U+10FFFF such as F4 90 80 80.
  if (r < minimum[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

namespace {

bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;              // C1 controls
  if (r == 0xAD || (r >= 0x2028 && r <= 0x2029)) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Matches the last two code points of every plane, U+FFFE and U+FFFF through U+10FFFE and
  // U+10FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;             // non-characters
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // Each undecodable byte becomes one U+FFFD: a three-byte sequence cut after two bytes gives
    // two replacements.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    // A byte that does not decode is written as \x with two hex digits and the walk moves one byte
    // on.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {
// Formats v / 10^prec with trailing zeros (and a bare point) removed.
std::string fraction(uint64_t v, int prec) {
  // Zeros are padded back in before trailing ones are cut: fraction(1050, 3) turns 50 into "050",
  // then "05", giving "1.05".
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}
}  // namespace

std::string goDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after adding 1 keeps INT64_MIN from overflowing; the 1 is added back in unsigned
  // arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 6) + "ms";
  // Seconds below a minute keep their fraction: 90500000000 ns gives "1m30.5s", one hour gives
  // "1h0m0s".
  uint64_t secNs = u % 60000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  std::string secs = fraction(secNs, 9) + "s";
  if (minutes == 0) return sign + secs;
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours == 0) return sign + std::to_string(minutes) + "m" + secs;
  return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secs;
}

// Exactly one slash joins the parts: joinPath("a/", "/b") gives "a/b"; an empty a returns b
// untouched.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Trailing slashes are not removed: "a/b/" gives "a/b"; "a" gives "." and "/a" gives "/".
std::string dirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// Trailing slashes are dropped first, so "a/b/" gives "b" while "/" stays "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace ostrel
