// libplist recurses once per level of nesting, when it parses and when it
// frees, so a property list from outside is checked before it gets there.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel {

// Real ones nest a handful of levels.
inline constexpr size_t kMaxPlistNesting = 100;

// The XML form: false when elements nest deeper than kMaxPlistNesting. Every
// element that is opened and not closed at once counts as one level; markup
// is read as the parser reads it (a comment or CDATA section hides
// everything, double quotes hide a '>'), so nothing it would nest is missed.
bool xmlPlistNestingWithin(std::string_view xml);

}  // namespace ostrel
