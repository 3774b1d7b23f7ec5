/*
 * Parses in two passes. First, a SAX pass through DepthCheck builds nothing and stops at the first
 * syntax error or at nesting beyond kMaxJsonDepth. Only if that pass succeeds is the real tree
 * built. Both passes report errors through positionOnlyJsonError. checkJsonDepth runs only the
 * first pass and reports only depth.
 */
#include "common/json_parse.h"

#include <optional>
#include <sstream>

#include "common/json_errors.h"

namespace ostrel {

namespace {

using nlohmann::json;

// Follows a parse and keeps nothing: it stops at the first syntax error or at
// the first array or object past the bound.
class DepthCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    invalid = Error(positionOnlyJsonError(e));
    return false;
  }

  std::optional<Error> tooDeep, invalid;

 private:
  bool open() {
    // The outermost bracket makes depth 1, so 64 levels pass and the 65th opening bracket stops
    // the parse.
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep = Error("json nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
};

DepthCheck check(std::string_view text, JsonTail tail) {
  DepthCheck c;
  // The last argument makes the parse strict. With NotRead, sax_parse stops after the first value
  // and ignores whatever follows.
  json::sax_parse(text.begin(), text.end(), &c, json::input_format_t::json, tail == JsonTail::Refused);
  return c;
}

}  // namespace

template <class Json>
Result<Json> parseJson(std::string_view text, JsonTail tail) {
  // The reported offset is at + 1, so a NUL as the first byte gives offset 1.
  if (tail == JsonTail::Refused)
    if (size_t at = text.find('\0'); at != std::string_view::npos)
      return Error("invalid json at offset " + std::to_string(at + 1));
  DepthCheck c = check(text, tail);
  // At most one of these is set, since each callback that sets one also stops the parse.
  if (c.tooDeep) return *c.tooDeep;
  if (c.invalid) return *c.invalid;
  try {
    if (tail == JsonTail::Refused) return Json::parse(text);
    // Only the stream reader stops after the first value.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const json::exception& e) {
    return Error(positionOnlyJsonError(e));
  }
}

Result<void> checkJsonDepth(std::string_view text) {
  // Syntax errors found by the check are dropped here and left to the caller's own parser.
  if (auto deep = check(text, JsonTail::NotRead).tooDeep) return *deep;
  return {};
}

// These explicit instantiations match the extern declarations in the header, so the template body
// is compiled only here.
template Result<json> parseJson(std::string_view, JsonTail);
template Result<nlohmann::ordered_json> parseJson(std::string_view, JsonTail);

}  // namespace ostrel
