/*
 * Writes text as a YAML scalar for hand-written files. yamlScalar leaves a string plain only when
 * a YAML reader would give back that same string; otherwise yamlQuoted double-quotes it with
 * escapes. resolvesToNonString is checked first: it catches words read as booleans or null,
 * decimals, 0x/0o/0b integers, and infinities or NaN. After that, a leading indicator, a trailing
 * colon, or a space, control, flow, quote or backslash anywhere forces quoting.
 */
#include "common/yaml_scalar.h"

#include <cstdio>

#include "common/text.h"

namespace ostrel {

// Quote, backslash, line feed, carriage return and tab get named escapes, and other control bytes
// and DEL become \xNN. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it is:
// a"b plus a line feed becomes "a\"b\n".
std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Past the run of characters from `allowed` that starts at i.
size_t skipAll(std::string_view s, size_t i, std::string_view allowed) {
  while (i < s.size() && allowed.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// [-+]? (.d | d) [d_]* (. [d_]*)? ([eE] [-+]? d+)? as a whole, in one pass:
// no regular expression, whose matcher recurses once per character.
bool isDecimal(std::string_view s) {
  constexpr std::string_view kDigitsOrUnderscore = "0123456789_";
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  // A sign and a leading dot are optional, but a digit must follow them. "1_000.5e3" and ".5"
  // pass, while ".", "+" and "1e" fail, because an exponent needs at least one digit.
  if (i == s.size() || !isDigit(s[i])) return false;
  i = skipAll(s, i + 1, kDigitsOrUnderscore);
  if (i < s.size() && s[i] == '.') i = skipAll(s, i + 1, kDigitsOrUnderscore);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = i;
    i = skipAll(s, i, "0123456789");
    if (i == digits) return false;
  }
  return i == s.size();
}

// 0x, 0o or 0b and at least one digit of that base or underscore.
bool isBasedInteger(std::string_view s) {
  // Underscores count as digits, so "0x_" passes as well as "0xFF". A bare "0x" is too short and
  // fails here.
  if (s.size() < 3 || s[0] != '0') return false;
  std::string_view digits;
  switch (s[1]) {
    case 'x': case 'X': digits = "0123456789abcdefABCDEF_"; break;
    case 'o': case 'O': digits = "01234567_"; break;
    case 'b': case 'B': digits = "01_"; break;
    default: return false;
  }
  return skipAll(s, 2, digits) == s.size();
}

bool isInfinityOrNan(std::string_view s) {
  // Only the infinities may carry a sign: "-.Inf" matches. The NaN forms are compared with the
  // whole text, so "+.nan" stays a string.
  std::string_view magnitude = s.empty() || (s[0] != '-' && s[0] != '+') ? s : s.substr(1);
  for (std::string_view inf : {".inf", ".Inf", ".INF"})
    if (magnitude == inf) return true;
  for (std::string_view nan : {".nan", ".NaN", ".NAN"})
    if (s == nan) return true;
  return false;
}

bool resolvesToNonString(std::string_view s) {
  static const char* words[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~"};
  // The words are compared after lowering, so "TRUE", "Yes" and "Off" are all quoted.
  std::string lower = toLower(s);
  for (const char* w : words)
    if (lower == w) return true;
  return isDecimal(s) || isBasedInteger(s) || isInfinityOrNan(s);
}

}  // namespace

std::string yamlScalar(std::string_view s) {
  if (s.empty() || resolvesToNonString(s)) return yamlQuoted(s);
  static const std::string_view leadIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // A leading indicator such as - or & and a trailing colon would be read as syntax, so "-x" and
  // "key:" are quoted.
  if (leadIndicators.find(s.front()) != std::string_view::npos || s.back() == ':') return yamlQuoted(s);
  // Any space or control byte, DEL, flow character, comment mark, quote or backslash forces
  // quoting; bytes from 0x80 up do not.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '#' ||
        c == '"' || c == '\'' || c == '\\')
      return yamlQuoted(s);
  }
  if (s.find(": ") != std::string_view::npos) return yamlQuoted(s);
  return std::string(s);
}

}  // namespace ostrel
