#include "qka/wrapped_authkey.h"

#include "base/sprintf.h"
#include "types/key/util.h"

namespace halvern::qka {
namespace {

constexpr std::string_view kWrapSeparator = "--QL";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base 64 without padding, into out. Line breaks are skipped;
// leftover bits of the last character are ignored.
Error DecodeBase64RawStd(std::string_view s, std::vector<uint8_t>& out) {
  // Room for all of it up front: a reallocation would leave a copy behind.
  out.reserve(out.size() + s.size() * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0, chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    const int v = Base64Value(s[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (chars % 4 == 1) return Errorf("illegal base64 data at input byte %d", s.size());
  return Error();
}

}  // namespace

WrappedAuthkey::~WrappedAuthkey() { key::Wipe(priv); }

WrappedAuthkey DecodeWrappedAuthkey(std::string_view text, const logger::Logf& logf) {
  WrappedAuthkey out;
  const size_t sep = text.find(kWrapSeparator);
  if (sep == std::string_view::npos) {
    out.authkey = std::string(text);
    return out;
  }
  out.authkey = std::string(text.substr(0, sep));
  out.malformed = true;
  const std::string_view rest = text.substr(sep + kWrapSeparator.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    logf("decoding wrapped auth-key: did not find delimiter");
    return out;
  }
  std::vector<uint8_t> sig_bytes;
  if (Error err = DecodeBase64RawStd(rest.substr(0, dash), sig_bytes)) {
    logf("decoding wrapped auth-key: signature decode: %v", err);
    return out;
  }
  if (Error err = DecodeBase64RawStd(rest.substr(dash + 1), out.priv)) {
    key::Wipe(out.priv);
    out.priv.clear();
    logf("decoding wrapped auth-key: priv decode: %v", err);
    return out;
  }
  auto sig = std::make_shared<NodeKeySignature>();
  if (Error err = sig->Unserialize(sig_bytes)) {
    key::Wipe(out.priv);
    out.priv.clear();
    logf("decoding wrapped auth-key: signature: %v", err);
    return out;
  }
  out.wrapped = true;
  out.malformed = false;
  out.sig = std::move(sig);
  return out;
}

}  // namespace halvern::qka
