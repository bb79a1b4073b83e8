// Scrubbing keeps the length, and leaves no hexadecimal number but "0x0".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/tasks/scrub.h"

namespace {

bool IsScrubHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Scrub writes in place, and the fuzzer's input is const, so it works on a copy.
  std::string s(reinterpret_cast<const char*>(data), size);
  halvern::tasks::Scrub(s);
  if (s.size() != size) std::abort();
  for (size_t i = s.find("0x"); i != std::string::npos; i = s.find("0x", i + 1)) {
    // Accepts "0x0" only as a whole token: at the end, or before a character that is no hex digit.
    // "0x0a" aborts.
    const bool zero_token = s.compare(i, 3, "0x0") == 0 && (i + 3 == s.size() || !IsScrubHexDigit(s[i + 3]));
    if (!zero_token) std::abort();
  }
  return 0;
}
