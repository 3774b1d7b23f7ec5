#include "common/yaml_scalar.h"

#include <cstdio>
#include <regex>

#include "common/text.h"

namespace ostrel {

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

bool resolvesToNonString(std::string_view s) {
  static const char* words[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~"};
  std::string lower = toLower(s);
  for (const char* w : words)
    if (lower == w) return true;
  static const std::regex number(
      R"(^[-+]?(\.[0-9]|[0-9])[0-9_]*(\.[0-9_]*)?([eE][-+]?[0-9]+)?$|^0[xX][0-9a-fA-F_]+$|^0[oO][0-7_]+$|^0[bB][01_]+$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  return std::regex_match(std::string(s), number);
}

}  // namespace

std::string yamlScalar(std::string_view s) {
  if (s.empty() || resolvesToNonString(s)) return yamlQuoted(s);
  static const std::string_view leadIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (leadIndicators.find(s.front()) != std::string_view::npos || s.back() == ':') return yamlQuoted(s);
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '#' ||
        c == '"' || c == '\'' || c == '\\')
      return yamlQuoted(s);
  }
  if (s.find(": ") != std::string_view::npos) return yamlQuoted(s);
  return std::string(s);
}

}  // namespace ostrel
