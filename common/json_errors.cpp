/*
 * Maps an nlohmann-json exception to a fixed message chosen by its type. Only a parse error adds
 * its byte offset, so no input text reaches the result.
 */
#include "common/json_errors.h"

namespace ostrel {

std::string positionOnlyJsonError(const nlohmann::json::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return "invalid json at offset " + std::to_string(pe->byte);
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "json value of the wrong type";
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "json value out of range";
  return "invalid json";
}

}  // namespace ostrel
