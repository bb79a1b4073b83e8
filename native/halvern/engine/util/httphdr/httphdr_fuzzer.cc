/*
 * Feeds arbitrary bytes to ParseRange as a header and aborts when an accepted one does not come
 * through FormatRange and a second ParseRange with equal ranges.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/httphdr/httphdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::httphdr;
  auto [ranges, ok] = ParseRange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ok) return 0;
  // What parses formats back and parses to the same ranges.
  auto [text, fok] = FormatRange(ranges);
  if (!fok) std::abort();
  auto [again, aok] = ParseRange(text);
  if (!aok || again != ranges) std::abort();
  return 0;
}
