// A bundle's information dictionary, Contents/Info.plist, in XML or binary form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

class InfoPlist {
 public:
  // The dictionary of the bundle folder; empty when there is none, it is no
  // regular file, it is unreasonably large or it does not parse as a dictionary.
  static InfoPlist ofBundle(const std::string& bundlePath);
  static InfoPlist parse(std::string_view data);

  // The entry when it is a text.
  std::optional<std::string> text(const char* key) const;
  // The entry as a switch: true, a non-zero number, or "1", "YES", "true".
  bool flag(const char* key) const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  std::unique_ptr<void, Free> dict_;
};

}  // namespace ostrel::app
