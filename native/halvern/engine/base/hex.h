// Hex digit values, for the hand-written decoders of escapes and keys.
#pragma once

namespace halvern {

// The value of hex digit `c` in either case; -1 when it is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace halvern
