#include "zuzu/zuzuhttp/meta_cert.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <string>

namespace halvern::zuzuhttp {
namespace {

constexpr std::string_view kPrefix = "zuzukey";

// The serial's value when it fits in 8 bits.
std::optional<int> SmallSerial(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (!bn) return std::nullopt;
  std::optional<int> out;
  if (!BN_is_negative(bn) && BN_num_bits(bn) <= 8) out = static_cast<int>(BN_get_word(bn));
  BN_free(bn);
  return out;
}

}  // namespace

MetaCert ParseMetaCert(std::span<const tlsconn::Certificate> chain) {
  for (size_t i = 1; i < chain.size(); i++) {
    const std::string cn = chain[i].SubjectCommonName();
    if (!cn.starts_with(kPrefix)) continue;
    Result<key::NodePublic> k = key::ParseNodePublicUntyped(std::string_view(cn).substr(kPrefix.size()));
    if (!k.ok()) continue;
    std::optional<int> serial = SmallSerial(chain[i].get());
    if (!serial) continue;
    return {*k, *serial};
  }
  return {};
}

}  // namespace halvern::zuzuhttp
