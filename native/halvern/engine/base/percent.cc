/*
 * Decodes percent escapes in one left-to-right pass, never rescanning its output: %2541 becomes
 * %41.
 */
#include "base/percent.h"

#include "base/error.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern {

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit past the end counts as -1, so a trailing "%4" is refused like "%zz".
    const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace halvern
