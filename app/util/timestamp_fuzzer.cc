// Reads arbitrary texts as times: no crash, no overflow, and every time read
// writes back to a text that reads as the same time.
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/util/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmora::util::ParseIsoLenient;
  // Local time without clock changes, so that every local time exists once.
  static const bool zone_set = [] {
    setenv("TZ", "UTC0", 1);
    tzset();
    return true;
  }();
  (void)zone_set;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = ParseIsoLenient(text);
  if (!t.ok()) return 0;
  const auto back = ParseIsoLenient(t->ToIso());
  if (!back.ok() || *back != *t) abort();
  return 0;
}
