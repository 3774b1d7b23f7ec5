// nlohmann-json's messages quote the input they failed on. Files such as the
// engine's config.json hold private keys, so their parse errors are reported
// by position only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ostrel {

// "invalid character at offset 17" and the like: never any of the input.
std::string positionOnlyJsonError(const nlohmann::json::exception& e);

}  // namespace ostrel
