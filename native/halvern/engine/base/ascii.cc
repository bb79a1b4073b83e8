/*
 * Trims and folds text byte by byte without consulting the locale; the trimming functions return
 * views into the caller's text, so that text must outlive them.
 */
#include "base/ascii.h"

namespace halvern::ascii {

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  // Nothing but cutset bytes, or empty input, gives an empty view.
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const size_t e = s.find_last_not_of(cutset);
  // e is the index of the last byte kept, hence the + 1 for a length.
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace halvern::ascii
