/*
 * Turns a key into base64 or hex text and reads hex back, working on raw bytes with no state of
 * its own.
 */
#include "platform/wireguard/wgtest/key_text.h"

#include "base/hex.h"

namespace halvern::wireguard {

std::string KeyBase64(const Key& k) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make four characters. A 32-byte key ends in a group of two, so it gives 44
  // characters with one '=' at the end.
  for (size_t i = 0; i < k.size(); i += 3) {
    const uint32_t v = uint32_t(k[i]) << 16 | uint32_t(i + 1 < k.size() ? k[i + 1] : 0) << 8 |
                       (i + 2 < k.size() ? k[i + 2] : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(i + 1 < k.size() ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back(i + 2 < k.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string KeyHex(const Key& k) {
  return HexEncode(k);
}

bool KeyFromHex(std::string_view hex, Key* out) {
  if (hex.size() != 2 * out->size()) return false;
  // Decoded into a local first, so a bad digit halfway leaves *out untouched.
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = k;
  return true;
}

}  // namespace halvern::wireguard
