#include "common/plist_nesting.h"

namespace ostrel {

namespace {

// Past the end of the markup that starts at i ('<'); npos when it does not
// end. As the parser reads them: double quotes hide a '>', single ones do not.
size_t markupEnd(std::string_view xml, size_t i) {
  for (std::string_view close : {"<!--", "<![CDATA["}) {
    if (xml.substr(i, close.size()) != close) continue;
    size_t at = xml.find(close == "<!--" ? "-->" : "]]>", i + close.size());
    return at == std::string_view::npos ? at : at + 3;
  }
  bool quoted = false;
  for (++i; i < xml.size(); ++i) {
    if (xml[i] == '"') quoted = !quoted;
    else if (xml[i] == '>' && !quoted) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool xmlPlistNestingWithin(std::string_view xml) {
  size_t depth = 0;
  for (size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i)) {
    size_t end = markupEnd(xml, i);
    if (end == std::string_view::npos) return true;  // the parser stops there too
    char kind = xml[i + 1];
    if (kind == '/') {
      if (depth > 0) --depth;
    } else if (kind != '!' && kind != '?' && xml[end - 2] != '/' && ++depth > kMaxPlistNesting) {
      return false;
    }
    i = end;
  }
  return true;
}

}  // namespace ostrel
