// gsettings' text of a string array: whatever parses must write back to
// the same list, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/halvern/proxy_bypass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = velmora::core::ParseGVariantStrings(text);
  if (list && velmora::core::ParseGVariantStrings(velmora::core::GVariantStrings(*list)) != list) std::abort();
  return 0;
}
