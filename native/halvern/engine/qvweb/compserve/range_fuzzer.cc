// Parses arbitrary Range headers against a size taken from the input: every
// range returned must lie inside the content and be non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvweb/compserve/content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::compserve;
  if (size < 2) return 0;
  const int64_t content = int64_t{data[0]} << 8 | data[1];
  const std::string_view header(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto ranges = ParseRange(header, content);
  if (!ranges.ok()) return 0;
  for (const ByteRange& r : *ranges) {
    if (r.start < 0 || r.length <= 0 || r.start + r.length > content) std::abort();
  }
  return 0;
}
