/*
 * Converts hash bytes to and from unpadded base 32 text, shifting them through a small bit
 * accumulator. Decoding fills a local array that replaces the hash after the last character has
 * been accepted, so a failed parse leaves the old value.
 */
#include "qka/aum_hash.h"

#include "base/sprintf.h"

namespace halvern::qka {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

void AppendBase32StdNoPad(std::string& out, std::span<const uint8_t> b) {
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: a 32-byte hash leaves 1 bit, which becomes
  // the 52nd character.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
}

void AUMHash::AppendText(std::string& out) const { AppendBase32StdNoPad(out, h_); }

std::string AUMHash::String() const {
  std::string out;
  out.reserve(52);
  AppendText(out);
  return out;
}

Error AUMHash::UnmarshalText(std::string_view text) {
  const size_t n = text.size();
  // Only 52 characters pass: 6 groups of 8 give 30 bytes and the last 4 give 20 / 8 = 2.
  const size_t decoded_len = (n / 8) * 5 + (n % 8) * 5 / 8;
  if (decoded_len != h_.size()) {
    return Errorf("qka.AUMHash.UnmarshalText: text wrong length: %d, want %d", decoded_len, n);
  }
  std::array<uint8_t, 32> out{};
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = DecodeChar(text[i]);
    if (v < 0) {
      return Errorf("qka.AUMHash.UnmarshalText: %w", Error::New(Sprintf("illegal base32 data at input byte %d", i)));
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      if (o < out.size()) out[o++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  h_ = out;
  return Error();
}

}  // namespace halvern::qka
