// Private keys, PEM blocks, leaf parsing and certificate requests.
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/sprintf.h"
#include "feature/acme/store.h"

namespace halvern::acme {
namespace {

// Decodes DER bytes of exactly one structure ("type-specific" or
// "PrivateKeyInfo") for a key type; none when they are not that.
Signer DecodeKey(std::span<const uint8_t> der, const char* structure, const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const uint8_t* p = der.data();
  size_t len = der.size();
  // The decoder moves p and len past what it read, so len == 0 rejects input with bytes after the
  // key. A key followed by one stray byte decodes but is still refused.
  const bool ok = OSSL_DECODER_from_data(dctx, &p, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  // Failed attempts are normal here, since parsePrivateKey tries several formats in turn. Clearing
  // the thread's OpenSSL error queue keeps them from surfacing in a later call.
  ERR_clear_error();
  if (!ok) {
    // pkey can be set even on this path, when the key decoded but bytes were left over;
    // EVP_PKEY_free accepts null for the other case.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return Signer(pkey, EVP_PKEY_free);
}

}  // namespace

// Text before the first BEGIN line is skipped. On success *rest moves past the block: with 1000
// bytes given and 300 unread, it becomes substr(700), so calling in a loop walks a chain and ends.
// On failure *rest is unchanged. PEM headers are dropped and nothing is decrypted.
std::optional<PEMBlock> decodePEMBlock(std::string_view* rest) {
  if (rest->empty()) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(rest->data(), static_cast<int>(rest->size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  uint8_t* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock b{name, std::vector<uint8_t>(data, data + len)};
  // The buffer may hold a private key, so it is wiped before it is freed; the caller's copy lives
  // on in b.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // What the reader did not consume is the rest.
  const size_t left = BIO_pending(bio.get());
  *rest = rest->substr(rest->size() - left);
  return b;
}

// Looks at the first block alone, so in a chain the leaf has to come first; later blocks are
// neither read nor checked.
Result<tlsconn::Certificate> parseCertificate(const TLSCertKeyPair& pair) {
  std::string_view rest = pair.CertPEM;
  std::optional<PEMBlock> b = decodePEMBlock(&rest);
  if (!b) return Error::New("error parsing certificate PEM");
  if (b->type != "CERTIFICATE") return Errorf("PEM block is %q, not a CERTIFICATE", b->type);
  return tlsconn::Certificate::ParseDER(b->bytes);
}

Result<Signer> generateECDSAKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Error::New("generating ECDSA key failed");
  return Signer(k, EVP_PKEY_free);
}

// Writes the traditional EC form, not PKCS #8. Reading it back goes through decodePEMBlock and
// then the last attempt in parsePrivateKey.
Result<std::string> encodeECDSAKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Error::New("not an ECDSA key");
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return Error::New("encoding ECDSA key failed");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

// Tries the RSA-specific form, then PKCS #8, then the EC-specific form, and returns the first that
// fits. The caller passes DER, so PEM text has to go through decodePEMBlock first.
Result<Signer> parsePrivateKey(std::span<const uint8_t> der) {
  if (Signer k = DecodeKey(der, "type-specific", "RSA")) return k;
  // PKCS #8: only RSA and ECDSA keys sign ACME requests.
  {
    const uint8_t* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (p8 != nullptr) {
      const ASN1_OBJECT* alg = nullptr;
      // d2i advances p past the structure, so this holds only if PKCS #8 fills the whole input.
      const bool whole = p == der.data() + der.size();
      PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, p8);
      const int nid = OBJ_obj2nid(alg);
      Signer k;
      // The algorithm is checked before conversion, so an Ed25519 key, for example, is refused
      // although OpenSSL could load it.
      if (whole && (nid == NID_rsaEncryption || nid == NID_X9_62_id_ecPublicKey)) {
        k = Signer(EVP_PKCS82PKEY(p8), EVP_PKEY_free);
      }
      PKCS8_PRIV_KEY_INFO_free(p8);
      ERR_clear_error();
      if (k) return k;
      // Input that is wholly PKCS #8 can't be a bare EC key, so the search ends here; this also
      // covers an RSA or EC wrapper whose key failed to convert.
      if (whole) return Error::New("acme/autocert: unknown private key type in PKCS#8 wrapping");
    }
    ERR_clear_error();
  }
  if (Signer k = DecodeKey(der, "type-specific", "EC")) return k;
  return Error::New("acme/autocert: failed to parse private key");
}

Result<std::vector<uint8_t>> certRequest(EVP_PKEY* key, std::string_view domain) {
  const Error fail = Error::New("creating certificate request failed");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || key == nullptr) return fail;
  // Version 0 is how PKCS #10 encodes v1.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return fail;
  }
  std::vector<std::string> names = {std::string(domain)};
  // A wildcard does not cover its parent, so "*.x.com" asks for both "*.x.com" and "x.com", while
  // "a.x.com" asks for itself alone.
  if (domain.rfind("*.", 0) == 0) names.emplace_back(domain.substr(2));
  GENERAL_NAMES* sans = GENERAL_NAMES_new();
  for (const std::string& n : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size()));
    // Ownership moves inward: gn takes ia5 and sans takes gn, so the one GENERAL_NAMES_free below
    // releases them all.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(sans, gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans);
  GENERAL_NAMES_free(sans);
  bool ok = san != nullptr && sk_X509_EXTENSION_push(exts, san) > 0;
  // A successful push hands san to exts; only after a failed push must it be freed by itself.
  if (!ok && san != nullptr) X509_EXTENSION_free(san);
  // The extensions and the public key go in before signing because the signature covers them.
  // X509_REQ_sign returns the signature's size, hence the test for > 0.
  ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ok = ok && X509_REQ_set_pubkey(req.get(), key) == 1 && X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
  if (!ok) {
    ERR_clear_error();
    return fail;
  }
  // The first call only measures. The second writes and advances its pointer, which is why it gets
  // the copy p.
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return fail;
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

}  // namespace halvern::acme
