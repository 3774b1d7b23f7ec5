// The app's Info.plist reader on arbitrary bytes, XML or binary, as a bundle
// anyone may drop into an Applications folder gives them: every entry the
// app reads, read as the catalogue, the launcher and the open stand-in do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/info_plist.h"

using ostrel::app::InfoPlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InfoPlist info = InfoPlist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* key : {"CFBundleExecutable", "CFBundleName", "CFBundleDisplayName", "CFBundleIdentifier",
                          "CFBundleIconFile"}) {
    // A text is all of the entry: never one a NUL cut short.
    if (auto text = info.text(key); text && text->find('\0') != std::string::npos) std::abort();
  }
  (void)info.flag("LSBackgroundOnly");
  (void)info.flag("LSUIElement");
  return 0;
}
