// The MAC parser on arbitrary text: a parsed address has a permitted length
// and formats back to text that parses to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feature/wakeonlan/wakeonlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  Result<std::vector<uint8_t>> mac = wakeonlan::ParseMAC(s);
  if (!mac.ok()) return 0;
  if (mac->size() != 6 && mac->size() != 8 && mac->size() != 20) std::abort();
  Result<std::vector<uint8_t>> again = wakeonlan::ParseMAC(wakeonlan::FormatMAC(*mac));
  if (!again.ok() || *again != *mac) std::abort();
  (void)wakeonlan::keepMAC(s, *mac);
  return 0;
}
