// JWS signing, key thumbprints and the challenge answers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "net/acme/acme.h"

namespace halvern::acme {
namespace {

using Json = nlohmann::json;

// Signs ACME requests and derives the values that prove control of a domain. PublicJWK describes
// the account key; SignJWS embeds that description or names the account URL, then has Sign cover
// the encoded header and payload. JWKThumbprint hashes the same description, and KeyAuthorization
// joins the hash to a challenge token for both the DNS and the TLS-ALPN answer. ARICertID is
// separate and builds a renewal lookup name from a certificate. Nothing is kept between calls, and
// the caller keeps ownership of the keys passed in.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr GetBN(EVP_PKEY* key, const char* name) {
  // A null pointer makes OpenSSL allocate the number, which the returned BnPtr then owns. A key
  // without the named parameter gives nullptr, and PublicJWK reports that as unreadable.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

// With pad > 0 the number is written big-endian in exactly pad bytes, zeros on the left; otherwise
// it takes the fewest bytes it needs. EC coordinates need the fixed width: an x that fits in 31
// bytes still yields 32, the first being zero. RSA values need the short form: the exponent 65537
// becomes 01 00 01, which encodes as "AQAB".
std::vector<uint8_t> BNBytes(const BIGNUM* bn, int pad) {
  const int n = pad > 0 ? pad : BN_num_bytes(bn);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (pad > 0) {
    BN_bn2binpad(bn, out.data(), n);
  } else {
    BN_bn2bin(bn, out.data());
  }
  return out;
}

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1) return false;
  // OpenSSL's own name for the curve is compared here; the JWK calls the same curve "P-256".
  return std::string_view(group, len) == "prime256v1";
}

// The public JWK with members in lexical order, as RFC 7638 hashes it.
Result<Json> PublicJWK(EVP_PKEY* key) {
  if (key == nullptr) return Error::New("acme: no account key");
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    BnPtr n = GetBN(key, OSSL_PKEY_PARAM_RSA_N), e = GetBN(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return Error::New("acme: unreadable RSA key");
    // Json keeps object members sorted by key, and dump() without arguments adds no whitespace.
    // The thumbprint depends on both, so a switch to an insertion-ordered JSON type would make it
    // rely on the order written here.
    return Json{{"e", Base64URL(BNBytes(e.get(), 0))}, {"kty", "RSA"}, {"n", Base64URL(BNBytes(n.get(), 0))}};
  }
  if (IsP256(key)) {
    BnPtr x = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBN(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return Error::New("acme: unreadable EC key");
    return Json{{"crv", "P-256"},
                {"kty", "EC"},
                {"x", Base64URL(BNBytes(x.get(), 32))},
                {"y", Base64URL(BNBytes(y.get(), 32))}};
  }
  return Error::New("acme: unsupported key type (want ECDSA P-256 or RSA)");
}

std::array<uint8_t, 32> SHA256Of(std::string_view s) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

// Yields token + "." + thumbprint. Both challenge answers hash this string, so it must be
// identical to the one the authority computes from the account key.
Result<std::string> KeyAuthorization(EVP_PKEY* key, std::string_view token) {
  HV_ASSIGN_OR_RETURN(std::string thumb, JWKThumbprint(key));
  return std::string(token) + "." + thumb;
}

// The signature over input: raw r||s for ES256, PKCS #1 v1.5 for RS256.
Result<std::vector<uint8_t>> Sign(EVP_PKEY* key, std::string_view input, bool ec) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first EVP_DigestSign call only reports an upper bound for the size, and the second writes
  // the signature and its real length.
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(input.data()), input.size()) != 1) {
    return Error::New("acme: signing failed");
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(input.data()), input.size()) != 1) {
    return Error::New("acme: signing failed");
  }
  // A DER-encoded ECDSA signature varies in length, up to 72 bytes for P-256, so the unused tail
  // is cut off before decoding.
  sig.resize(len);
  if (!ec) return sig;
  const uint8_t* p = sig.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())),
                                                            ECDSA_SIG_free);
  if (!es) return Error::New("acme: signing failed");
  // JWS wants two fixed 32-byte halves instead of DER. An r of 31 bytes is given a leading zero,
  // so that s still starts at byte 32.
  std::vector<uint8_t> raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw.data() + 32, 32);
  return raw;
}

}  // namespace

// URL-safe Base64 without "=" padding. Empty input gives an empty string.
std::string Base64URL(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is the exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three. For FF FE, v is FFFE00, whose top
  // three 6-bit groups are 63, 63 and 56, hence "__4".
  if (const size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64URL(std::string_view s) {
  return Base64URL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Hashes the compact JSON text of the public key, so any change to how PublicJWK formats a member
// changes the thumbprint and with it each challenge answer.
Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  HV_ASSIGN_OR_RETURN(Json jwk, PublicJWK(key));
  const std::array<uint8_t, 32> d = SHA256Of(jwk.dump());
  return Base64URL(d);
}

// Produces the flattened JSON form of a JWS. An empty kid embeds the public key, a non-empty one
// names the account, and the two never appear together.
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  if (key == nullptr) return Error::New("acme: no account key");
  const bool ec = EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA;
  Json prot = {{"alg", ec ? "ES256" : "RS256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    HV_ASSIGN_OR_RETURN(Json jwk, PublicJWK(key));
    prot["jwk"] = std::move(jwk);
  } else {
    prot["kid"] = kid;
  }
  const std::string p64 = Base64URL(prot.dump());
  const std::string b64 = Base64URL(payload);
  // The signature covers the encoded texts joined by a dot, so the same p64 and b64 strings must
  // go into the output; encoding the header again from changed JSON would invalidate it.
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> sig, Sign(key, p64 + "." + b64, ec));
  return Json{{"protected", p64}, {"payload", b64}, {"signature", Base64URL(sig)}}.dump();
}

// The TXT record value is the encoded SHA-256 digest of the key authorization, always 43
// characters, whereas the TLS-ALPN certificate holds the raw digest.
Result<std::string> DNS01ChallengeRecord(EVP_PKEY* account_key, std::string_view token) {
  HV_ASSIGN_OR_RETURN(std::string ka, KeyAuthorization(account_key, token));
  const std::array<uint8_t, 32> d = SHA256Of(ka);
  return Base64URL(d);
}

// Builds a self-signed certificate for one domain, with a key generated for this call. The account
// key enters only through the digest; it neither signs the certificate nor appears in it.
Result<ChallengeCert> TLSALPN01ChallengeCert(EVP_PKEY* account_key, std::string_view token, std::string_view domain) {
  HV_ASSIGN_OR_RETURN(std::string ka, KeyAuthorization(account_key, token));
  const std::array<uint8_t, 32> digest = SHA256Of(ka);
  const Error fail = Error::New("acme: building the tls-alpn-01 certificate failed");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!pkey || !x) return fail;
  // Serial: 128 random bits, positive.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return fail;
  }
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(x.get(), 2);
  // Starting an hour in the past tolerates a validator whose clock runs behind; together with the
  // next line the certificate is valid for 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>("ACME challenge"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), pkey.get());

  // SAN: the identifier alone.
  GENERAL_NAMES* sans = GENERAL_NAMES_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size()));
  // Ownership moves inward here: gn takes ia5, and the push gives gn to sans. Freeing sans later
  // releases all three, so neither of the others may be freed on its own.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(sans, gn);
  // The call encodes its own copy of the names, which is why sans is freed before the result is
  // checked.
  const int san_ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(sans);
  if (san_ok != 1) return fail;

  // id-pe-acmeIdentifier, critical; its value is OCTET STRING(digest).
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1),
                                                               ASN1_OBJECT_free);
  // These two bytes are the DER tag and length for 32 bytes of content, making 34 bytes in all.
  // ext_val is the outer octet string that every extension value has, so the digest ends up
  // wrapped twice.
  std::vector<uint8_t> inner = {0x04, 0x20};
  inner.insert(inner.end(), digest.begin(), digest.end());
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ext_val(ASN1_OCTET_STRING_new(),
                                                                                 ASN1_OCTET_STRING_free);
  if (!oid || !ext_val || ASN1_OCTET_STRING_set(ext_val.get(), inner.data(), static_cast<int>(inner.size())) != 1) {
    return fail;
  }
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, ext_val.get());
  if (ext == nullptr) return fail;
  const int add_ok = X509_add_ext(x.get(), ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the addition worked.
  X509_EXTENSION_free(ext);
  // Signing has to come last, since the signature covers the names, dates, key and extensions set
  // above.
  if (add_ok != 1 || X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) return fail;

  ChallengeCert out;
  const int der_len = i2d_X509(x.get(), nullptr);
  if (der_len <= 0) return fail;
  out.cert_der.resize(static_cast<size_t>(der_len));
  // i2d_X509 advances the pointer it is given, so it gets a copy and not the vector's own data
  // pointer.
  uint8_t* p = out.cert_der.data();
  i2d_X509(x.get(), &p);

  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_mem()), BIO_free);
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1) return fail;
  // SEC 1 ("EC PRIVATE KEY") form.
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(pkey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  if (!enc || OSSL_ENCODER_to_bio(enc.get(), kb.get()) != 1) return fail;
  char* data = nullptr;
  long n = BIO_get_mem_data(cb.get(), &data);
  out.cert_pem.assign(data, static_cast<size_t>(n));
  n = BIO_get_mem_data(kb.get(), &data);
  out.key_pem.assign(data, static_cast<size_t>(n));
  // At this point data refers to the key BIO's buffer, so this wipes the private key text there
  // before the BIO is released. It has to follow the assign, and key_pem still holds the caller's
  // copy.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

// Joins the encoded authority key identifier and the encoded serial number with a dot.
// GetRenewalInfo uses the result as the last path segment of its request.
Result<std::string> ARICertID(std::span<const uint8_t> leaf_der) {
  const uint8_t* p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())),
                                                X509_free);
  if (!x) return Error::New("acme: parsing certificate failed");
  // The pointer refers to memory inside x and must not be freed; it is valid only while x lives.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x.get());
  if (aki == nullptr || ASN1_STRING_length(aki) == 0) {
    return Error::New("acme: certificate has no authority key identifier");
  }
  // The serial's DER content octets: two's complement, minimal.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  int len = i2d_ASN1_INTEGER(serial, nullptr);
  if (len <= 2) return Error::New("acme: certificate has no serial number");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* q = der.data();
  i2d_ASN1_INTEGER(serial, &q);
  // Skip tag and length (short or long form).
  size_t off = 2;
  // For a serial of 128 the DER is 02 02 00 80, so off stays 2 and the content 00 80 encodes as
  // "AIA". The zero byte is part of the ID. In the long form, a length byte of 81 means one more
  // length byte, so off becomes 3.
  if (der[1] & 0x80) off += der[1] & 0x7f;
  if (off >= der.size()) return Error::New("acme: certificate has no serial number");
  return Base64URL(std::span<const uint8_t>(ASN1_STRING_get0_data(aki), static_cast<size_t>(ASN1_STRING_length(aki)))) +
         "." + Base64URL(std::span<const uint8_t>(der).subspan(off));
}

}  // namespace halvern::acme
