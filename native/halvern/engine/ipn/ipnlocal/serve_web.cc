// The serve handler's pure parts: target forms, redirects with a code, header
// encoding and the forwarding headers.
#include "ipn/ipnlocal/serve_web.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/hex.h"

namespace halvern::ipnlocal {

namespace {

// Empty text is not a number here, so a caller may treat true as at least one ASCII digit.
bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Each continuation byte adds six bits to cp. Input that ends inside a sequence is rejected
    // before the missing byte is read.
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      // Bytes C0 AF decode to 0x2F with n == 1, below 0x80, so that longer spelling of "/" is
      // refused.
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The byte length of the UTF-8 sequence starting at s[i] (valid input).
size_t runeLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  return 4;
}

}  // namespace


const Error& ErrProxyToCorvanedSocket() {
  // The object is deliberately never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const Error& e = *new Error(Error::New("cannot proxy to corvaned socket"));
  return e;
}

std::pair<std::string, bool> expandProxyArg(std::string_view s) {
  if (s.empty()) return {"", false};
  if (s.starts_with("unix:") || s.starts_with("http://") || s.starts_with("https://")) return {std::string(s), false};
  if (s.starts_with("https+insecure://")) return {"https://" + std::string(s.substr(17)), true};
  if (isDecimal(s)) return {"http://127.0.0.1:" + std::string(s), false};
  return {"http://" + std::string(s), false};
}

std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect) {
  // The size test comes first so that redirect[3] exists, and three checked digits mean std::stoi
  // cannot throw. "301" alone has no colon and falls through as a plain target.
  if (redirect.size() > 3 && redirect[3] == ':' && isDecimal(redirect.substr(0, 3))) {
    const int code = std::stoi(std::string(redirect.substr(0, 3)));
    // A number outside 3xx is not taken as a code: "200:/x" keeps its prefix and is sent with 302.
    if (code >= 300 && code <= 399) return {code, std::string(redirect.substr(4))};
  }
  return {302, std::string(redirect)};
}

std::string encCorvaneHeaderValue(std::string_view s) {
  if (!validUTF8(s)) return "";
  bool printable = true;
  for (char c : s) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) {
      printable = false;
      break;
    }
  }
  if (printable) return std::string(s);
  constexpr std::string_view kStart = "=?utf-8?q?", kEnd = "?=";
  // 75 - 10 - 2 leaves 63 characters of content per word.
  constexpr size_t kMaxContent = 75 - kStart.size() - kEnd.size();
  std::string out = std::string(kStart);
  size_t wordLen = 0;
  for (size_t i = 0; i < s.size();) {
    // A whole character is encoded before its length is tested, so a word break never splits one.
    // Four bytes need at most 12 characters, which fit any fresh word.
    const size_t n = runeLen(s, i);
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // Q encoding writes a space as "_", so a real "_" must be escaped, as must "=" and "?".
      if (b == ' ') {
        enc += '_';
      } else if (b >= 0x21 && b <= 0x7e && b != '=' && b != '?' && b != '_') {
        enc += static_cast<char>(b);
      } else {
        enc += '=';
        enc += kUpperHexDigits[b >> 4];
        enc += kUpperHexDigits[b & 0xf];
      }
    }
    if (wordLen + enc.size() > kMaxContent) {
      out += std::string(kEnd) + " " + std::string(kStart);
      wordLen = 0;
    }
    out += enc;
    wordLen += enc.size();
    i += n;
  }
  return out + std::string(kEnd);
}

void addProxyForwardedHeaders(reverseproxy::ProxyRequest& pr) {
  pr.out.header.Set("X-Forwarded-Host", pr.in.host);
  const auto c = serveHTTPContextKey.Value(pr.in.ctx);
  if (c && c->TLS) pr.out.header.Set("X-Forwarded-Proto", "https");
  if (c) pr.out.header.Set("X-Forwarded-For", c->SrcAddr.addr().WithZone("").String());
}

}  // namespace halvern::ipnlocal
