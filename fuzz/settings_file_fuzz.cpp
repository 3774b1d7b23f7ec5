// settings.json as the app reads it at every launch. Any text decodes or is
// refused (the store then keeps the file aside and starts on defaults); what
// decodes, values of other kinds included, is written back by the store's
// own encoder and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/settings_store.h"

using namespace ostrel::app;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The files that once killed the app before its window showed: far past
  // -max_len.
  for (int depth : {80000, 200000})
    if (decodeSettings("{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeSettings(text);
  if (!decoded) return 0;
  auto again = decodeSettings(encodeSettings(decoded->values, decoded->kept));
  if (!again || again->values != decoded->values || again->kept != decoded->kept) std::abort();
  return 0;
}
