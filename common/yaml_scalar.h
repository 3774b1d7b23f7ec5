// Writing YAML scalars by hand for files whose layout is fixed: a text stays
// plain when a YAML reader gives back exactly that text, else it is double-
// quoted with escapes.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string yamlScalar(std::string_view text);
// Always double-quoted, with escapes.
std::string yamlQuoted(std::string_view text);

}  // namespace ostrel
