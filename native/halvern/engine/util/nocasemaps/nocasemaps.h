// File: util/nocasemaps/nocasemaps.h
//
// Case-insensitive lookups in maps whose text keys are all stored in lower
// case.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halvern::nocasemaps {

// The lower-case form of s: ASCII letters lowered, every other character
// decoded as UTF-8 (an invalid byte as U+FFFD) and given its Unicode
// lower-case mapping.
std::string ToLower(std::string_view s);

// Looks key up unchanged when it has no ASCII upper-case letter and no byte of
// 0x80 or above, else its lower-case form.
template <typename M>
std::pair<typename M::mapped_type, bool> GetOk(const M& m, std::string_view key) {
  bool plain = true;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'A' && c <= 'Z')) {
      plain = false;
      break;
    }
  }
  auto it = m.find(plain ? std::string(key) : ToLower(key));
  if (it == m.end()) return {typename M::mapped_type{}, false};
  return {it->second, true};
}

}  // namespace halvern::nocasemaps
