// Random (version 4) UUIDs in the standard text form, as the app's records
// use them for identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

class Uuid {
 public:
  // A new random UUID.
  static Uuid random();
  // The 36-character hyphenated hexadecimal form, in either letter case.
  static std::optional<Uuid> parse(std::string_view text);

  // Upper-case hyphenated hexadecimal: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string text() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace ostrel::app
