#include "types/logid/logid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "base/sprintf.h"
#include "base/utf8.h"

namespace halvern::logid {
namespace {

Error ParseID(std::string_view prefix, std::string_view text, IDBytes& dst) {
  if (text.size() != 2 * dst.size()) return Error::New(Sprintf("%s: invalid hex length: %d", prefix, text.size()));
  IDBytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Name the first offending character whole, even when it is multi-byte.
      size_t at = 0;
      while (HexValue(text[at]) >= 0) at++;
      const uint32_t r = utf8::DecodeRune(text.substr(at)).rune;
      std::string ch;
      utf8::AppendRune(ch, r);
      return Error::New(Sprintf("%s: invalid hex character: %s", prefix, ch));
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  dst = out;
  return Error();
}

int CompareBytes(const IDBytes& a, const IDBytes& b) {
  const int c = std::memcmp(a.data(), b.data(), a.size());
  return (c > 0) - (c < 0);
}

bool AllZero(const IDBytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

}  // namespace

Result<PrivateID> NewPrivateID() {
  IDBytes b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Error::New("logid: reading random bytes failed");
  b[0] &= 0xf8;
  b[31] = (b[31] & 0x7f) | 0x40;
  return PrivateID(b);
}

PublicID PrivateID::Public() const {
  IDBytes h;
  SHA256(b_.data(), b_.size(), h.data());
  return PublicID(h);
}

Result<PrivateID> ParsePrivateID(std::string_view text) {
  IDBytes b;
  HV_RETURN_IF_ERROR(ParseID("logid.ParsePrivateID", text, b));
  return PrivateID(b);
}

Result<PublicID> ParsePublicID(std::string_view text) {
  IDBytes b;
  HV_RETURN_IF_ERROR(ParseID("logid.ParsePublicID", text, b));
  return PublicID(b);
}

std::string PrivateID::MarshalText() const {
  std::string s;
  AppendText(s);
  return s;
}
void PrivateID::AppendText(std::string& out) const { AppendHex(out, b_); }
Error PrivateID::UnmarshalText(std::string_view text) { return ParseID("logid.PrivateID", text, b_); }
int PrivateID::Compare(const PrivateID& o) const { return CompareBytes(b_, o.b_); }
bool PrivateID::IsZero() const { return AllZero(b_); }

std::string PublicID::MarshalText() const {
  std::string s;
  AppendText(s);
  return s;
}
void PublicID::AppendText(std::string& out) const { AppendHex(out, b_); }
Error PublicID::UnmarshalText(std::string_view text) { return ParseID("logid.ParsePublicID", text, b_); }
int PublicID::Compare(const PublicID& o) const { return CompareBytes(b_, o.b_); }
bool PublicID::IsZero() const { return AllZero(b_); }

}  // namespace halvern::logid
