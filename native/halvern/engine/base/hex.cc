/*
 * Turns bytes into lower-case hex text, both HexEncode overloads ending in the loop of AppendHex.
 */
#include "base/hex.h"

namespace halvern {

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) AppendHexByte(out, b);
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  // Two digits a byte: three bytes reserve six characters.
  out.reserve(2 * bytes.size());
  AppendHex(out, bytes);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace halvern
