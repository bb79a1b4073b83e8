/*
 * Reads and writes a 32-byte secret as hex text. UnmarshalJSON takes the string out of the JSON,
 * checks its length and hands it to DecodeHex, whose error it wraps. The key is replaced only
 * after decoding has succeeded, and a successful decode wipes its scratch buffers. Equality and
 * the zero test go through the constant-time helpers.
 */
#include "types/key/zuzu.h"


#include "base/sprintf.h"
#include "base/utf8.h"
#include "types/key/util.h"
#include "types/wire/json.h"

namespace halvern::key {
namespace {

// Go's %#U of a byte value: "U+0067 'g'", or "U+0001" when not printable.
std::string FormatByteRune(uint8_t b) {
  std::string out = Sprintf("U+%04X", b);
  // Bytes from 0x80 up are taken as Latin-1 code points, so 0xE9 is shown as a letter; 0xAD, the
  // soft hyphen, counts as not printable.
  const bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (printable) {
    out += " '";
    utf8::AppendRune(out, b);
    out += "'";
  }
  return out;
}

// Decodes hex like Go's encoding/hex.Decode, with its error texts.
Error DecodeHex(std::string_view src, std::array<uint8_t, 32>* dst) {
  std::array<uint8_t, 32> tmp{};
  size_t i = 0, j = 1;
  for (; j < src.size(); j += 2) {
    uint8_t a, b;
    if (!fromHexChar(src[j - 1], &a)) return Error::New("encoding/hex: invalid byte: " + FormatByteRune(src[j - 1]));
    if (!fromHexChar(src[j], &b)) return Error::New("encoding/hex: invalid byte: " + FormatByteRune(src[j]));
    if (i < tmp.size()) tmp[i] = static_cast<uint8_t>(a << 4 | b);
    ++i;
  }
  // Odd input leaves one character over after the pairs. It is checked as a digit first, so a bad
  // last character is reported as invalid, not as odd length.
  if (src.size() % 2 == 1) {
    uint8_t a;
    if (!fromHexChar(src[j - 1], &a)) return Error::New("encoding/hex: invalid byte: " + FormatByteRune(src[j - 1]));
    return Error::New("encoding/hex: odd length hex string");
  }
  *dst = tmp;
  Wipe(tmp);
  return Error();
}

}  // namespace

const Error& ErrInvalidMeshKey() {
  static const Error& err = *new Error(Error::New("invalid mesh key"));
  return err;
}

ZUZUMesh::~ZUZUMesh() { Wipe(k_); }

bool ZUZUMesh::IsZero() const { return ConstantTimeIsZero(k_); }

bool ZUZUMesh::Equal(const ZUZUMesh& o) const { return ConstantTimeEqual(k_, o.k_); }

std::string ZUZUMesh::MarshalText() const {
  std::string out;
  appendHexKey(out, "", k_);
  return out;
}

std::string ZUZUMesh::MarshalJSON() const { return "\"" + MarshalText() + "\""; }

Error ZUZUMesh::UnmarshalJSON(std::string_view json) {
  // A value that is not a JSON string counts as the empty string.
  std::string s;
  wire::Reader r(json);
  if (r.Peek() == wire::Reader::Kind::kString) r.ReadString(&s);
  if (!r.Finish().ok()) s.clear();
  // Halving drops the remainder, so 65 digits still give 32 here and are turned down by DecodeHex
  // as odd length.
  const size_t n = s.size() / 2;
  if (n != k_.size()) {
    return Errorf("types/key/zuzu: cannot unmarshal, incorrect size mesh key len: %d, must be %d, %w", n, k_.size(),
                  ErrInvalidMeshKey());
  }
  std::array<uint8_t, 32> decoded;
  Error err = DecodeHex(s, &decoded);
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  if (err) return Errorf("types/key/zuzu: cannot unmarshal, invalid mesh key: %w", err);
  k_ = decoded;
  Wipe(decoded);
  return Error();
}

}  // namespace halvern::key
