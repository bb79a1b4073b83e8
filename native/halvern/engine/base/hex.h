// File: base/hex.h
//
// Hex digits both ways: the encoders of keys, sums and escapes, and digit
// values for the hand-written decoders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvern {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of hex digit `c` in either case; -1 when it is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `b` as two lower-case hex digits.
inline void AppendHexByte(std::string& out, uint8_t b) {
  out += kLowerHexDigits[b >> 4];
  out += kLowerHexDigits[b & 0xf];
}

// Each byte as two lower-case hex digits.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

}  // namespace halvern
