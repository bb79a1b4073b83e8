// File: base/utf8.h
//
// UTF-8 decoding and encoding with Go's rules: an invalid byte decodes as
// U+FFFD of size 1; surrogates and overlong forms are invalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvern::utf8 {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct Decoded {
  uint32_t rune;
  size_t size;  // bytes consumed; 0 only for empty input
  bool valid;
};

Decoded DecodeRune(std::string_view s);
void AppendRune(std::string& out, uint32_t r);
bool ValidString(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace halvern::utf8
