// JSON from outside the process (a file the user can write, a peer's line, a
// child's output) is parsed here. nlohmann builds its tree without recursion,
// but copying, comparing and dumping a tree recurse once per level, and an
// ordered_json object copies its members as it grows: a few hundred KiB of
// brackets overflow the stack. Nesting is therefore bounded before any tree
// is built. Errors give a position at most, never the text (files such as
// config.json hold private keys).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace ostrel {

// Our files and lines are flat, a few levels deep; the outermost object or
// array counts as one.
inline constexpr int kMaxJsonDepth = 64;

// What may follow the one value: white space only (a NUL anywhere refuses the
// text, since the parser would take it for the end), or anything, not read.
enum class JsonTail { Refused, NotRead };

// The tree of text's JSON value. Errors: "json nested deeper than 64 levels",
// or those of positionOnlyJsonError.
template <class Json = nlohmann::json>
Result<Json> parseJson(std::string_view text, JsonTail tail = JsonTail::Refused);

// For a reader that parses and words its syntax errors itself: fails only
// when the first value of text nests deeper than kMaxJsonDepth.
Result<void> checkJsonDepth(std::string_view text);

extern template Result<nlohmann::json> parseJson(std::string_view, JsonTail);
extern template Result<nlohmann::ordered_json> parseJson(std::string_view, JsonTail);

}  // namespace ostrel
