/*
 * Lowers text for map lookups: ASCII bytes take a short path with no locale, and other characters
 * are decoded, mapped by LowerRune and encoded again.
 */
#include "util/nocasemaps/nocasemaps.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace halvern::nocasemaps {
namespace {

// glibc's C.UTF-8 carries the Unicode case mappings whatever the process
// locale is.
locale_t UnicodeLocale() {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

uint32_t LowerRune(uint32_t r) {
  const locale_t loc = UnicodeLocale();
  // Without that locale, characters beyond ASCII stay as they are; ASCII is still lowered.
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      i++;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    utf8::AppendRune(out, LowerRune(d.valid ? d.rune : utf8::kRuneError));
    i += d.size;
  }
  return out;
}

}  // namespace halvern::nocasemaps
