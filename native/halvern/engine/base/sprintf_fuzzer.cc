// Formats with arbitrary format texts: widths, precisions and verbs from the
// input must never crash, overflow or run away with memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> bytes = {0, 0x7f, 0xff};
  (void)Sprintf(format, -7, "t\xff\xe2\x80\x8b", 1.5f, -2.5e300, uint64_t{1} << 63, bytes, 1000, true);
  return 0;
}
