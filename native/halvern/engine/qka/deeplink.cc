/*
 * Checks device-signing URLs against an HMAC keyed from the authority's own state.
 * ValidateDeeplink tests scheme, host, path and required parameters in turn, recomputes the HMAC
 * with generateHMAC over the received values, and compares it with the one in the link. The result
 * carries either an error message or the link's fields, which are copied only after the HMAC
 * matches.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "base/hex.h"
#include "base/sprintf.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/url.h"
#include "qka/authority.h"

namespace halvern::qka {
namespace {

constexpr std::string_view kDeeplinkScheme = "corvane";
constexpr std::string_view kDeeplinkHost = "sign-device";

DeeplinkValidationResult DeeplinkFailure(std::string msg) {
  DeeplinkValidationResult r;
  r.Error = std::move(msg);
  return r;
}

// Rejects odd lengths first, which also keeps s[i + 1] in range. The digits "a7" become 10 << 4 |
// 7 = 167. Empty input decodes to an empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> HexDecodeStrict(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexValue(s[i]);
    const int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::array<uint8_t, 32> Authority::generateHMAC(std::string_view nk, std::string_view tp, std::string_view dn,
                                                std::string_view os, std::string_view em) const {
  std::array<uint8_t, 8> key{};
  // The key is StateID1 in little-endian order on every platform: 0x0102 gives the bytes 02 01
  // followed by six zeros. Whoever creates the link must use the same byte order and the same
  // field order as below.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(state_.StateID1 >> (8 * i));
  std::string msg;
  msg.reserve(nk.size() + tp.size() + dn.size() + os.size() + em.size());
  msg.append(nk).append(tp).append(dn).append(os).append(em);
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

DeeplinkValidationResult Authority::ValidateDeeplink(std::string_view url) const {
  Result<httpclient::URL> u = httpclient::ParseURL(url);
  if (!u.ok()) return DeeplinkFailure(u.error().Message());
  if (u->scheme != kDeeplinkScheme) return DeeplinkFailure(Sprintf("unhandled scheme %s, expected %s", u->scheme, kDeeplinkScheme));
  if (u->host != kDeeplinkHost) return DeeplinkFailure(Sprintf("unhandled host %s, expected %s", u->host, kDeeplinkHost));

  std::vector<std::string_view> parts;
  // Empty parts are kept, so "/v1/x" yields "", "v1" and "x", while "/v1" yields two parts and
  // fails. The count must be checked before parts[1] is read.
  for (std::string_view p = u->path;;) {
    const size_t slash = p.find('/');
    parts.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (parts.size() != 3) return DeeplinkFailure("invalid path components number found");
  if (parts[1] != "v1") {
    return DeeplinkFailure(Sprintf("expected v1 deeplink version, found something else: %s", parts[1]));
  }

  httpapi::Request q;
  q.raw_query = u->raw_query;
  const std::string nk = q.FormValue("nk"), tp = q.FormValue("tp"), dn = q.FormValue("dn"), os = q.FormValue("os"),
                    em = q.FormValue("em"), hm = q.FormValue("hm");
  // An empty value counts as missing. os has no such check: it may be empty, adds nothing to the
  // HMAC message then, and comes back as an empty OSName.
  if (nk.empty()) return DeeplinkFailure("missing nk (NodeKey) query parameter");
  if (tp.empty()) return DeeplinkFailure("missing tp (QLPub) query parameter");
  if (dn.empty()) return DeeplinkFailure("missing dn (DeviceName) query parameter");
  if (em.empty()) return DeeplinkFailure("missing em (EmailAddress) query parameter");
  if (hm.empty()) return DeeplinkFailure("missing hm (HMAC) query parameter");

  const std::array<uint8_t, 32> want = generateHMAC(nk, tp, dn, os, em);
  const std::optional<std::vector<uint8_t>> got = HexDecodeStrict(hm);
  if (!got) return DeeplinkFailure("could not hex-decode hmac");
  // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both buffers.
  // Its running time does not depend on where they differ.
  if (got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return DeeplinkFailure("hmac authentication failed");
  }
  DeeplinkValidationResult r;
  r.IsValid = true;
  r.NodeKey = nk;
  r.QLPub = tp;
  r.DeviceName = dn;
  r.OSName = os;
  r.EmailAddress = em;
  return r;
}

}  // namespace halvern::qka
