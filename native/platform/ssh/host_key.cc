/*
 * Makes the server's RSA and Ed25519 keys, signs with them, and checks such signatures for the
 * client. GenerateHostKeys prepares both keys with their public blobs; PublicBlob and Sign then
 * pick one by algorithm name, and whatever is not Ed25519 goes to RSA. VerifyHostSignature reads
 * the type names first and passes the same Reader on to VerifyRsa or VerifyEd25519, which continue
 * where it stopped. RSA work is done by OpenSSL, Ed25519 work by libsodium.
 */
#include "platform/ssh/host_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>

#include "base/sprintf.h"
#include "platform/ssh/errors.h"
#include "platform/ssh/host_keys.h"

namespace halvern::ssh {
namespace {

// OpenSSH's floor for RSA host keys.
constexpr int kMinRsaBits = 1024;

Error BadSignature(std::string_view why) { return ProtocolError(kDisconnectKeyExchangeFailed, std::string(why)); }

// Every name but the SHA-512 one gives SHA-256, so the caller must have settled that the algorithm
// is RSA.
const EVP_MD* RsaDigest(std::string_view algorithm) {
  return algorithm == kHostKeyRsaSha512 ? EVP_sha512() : EVP_sha256();
}

bool IsRsa(std::string_view algorithm) { return algorithm == kHostKeyRsaSha512 || algorithm == kHostKeyRsaSha256; }

// The length leaves out leading zeros: 65537 becomes the three bytes 01 00 01, and zero becomes an
// empty result.
Bytes BigNumBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

Result<Bytes> RsaBlob(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the numbers, which this function then owns and has
  // to free.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    return Error::New("ssh: cannot read the RSA public key");
  }
  Writer w;
  // The exponent goes before the modulus, the order in which VerifyRsa reads them back.
  w.String(kKeyTypeRsa).Mpint(BigNumBytes(e)).Mpint(BigNumBytes(n));
  BN_free(n);
  BN_free(e);
  return std::move(w).bytes();
}

// An RSA public key from its blob's exponent and modulus.
Result<PKey> RsaPublicKey(ByteView e, ByteView n) {
  // Allocation results are checked together below, so the frees run on every path; each of them
  // accepts null.
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they must
  // not be freed before that.
  if (bn_e && bn_n && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      key = nullptr;
    }
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_e);
  BN_free(bn_n);
  if (key == nullptr) return BadSignature("malformed RSA host key");
  return PKey(key);
}

Error VerifyRsa(std::string_view algorithm, Reader& key, ByteView sig, ByteView data) {
  HV_ASSIGN_OR_RETURN(ByteView e, key.Mpint());
  HV_ASSIGN_OR_RETURN(ByteView n, key.Mpint());
  HV_ASSIGN_OR_RETURN(PKey pkey, RsaPublicKey(e, n));
  if (EVP_PKEY_get_bits(pkey.get()) < kMinRsaBits) return BadSignature("RSA host key too small");
  // A signature may come shorter than the modulus; OpenSSL wants it padded.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(pkey.get()));
  // This also keeps the subtraction below from wrapping around.
  if (sig.size() > modulus) return BadSignature("RSA signature too long");
  // Leading zeros do not change a big-endian number: for a 2048-bit key, a 255-byte signature gets
  // one zero byte in front to make 256.
  Bytes padded(modulus - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, RsaDigest(algorithm), nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), padded.data(), padded.size(), data.data(), data.size()) != 1) {
    return BadSignature("host key signature does not verify");
  }
  return Error();
}

Error VerifyEd25519(Reader& key, ByteView sig, ByteView data) {
  HV_ASSIGN_OR_RETURN(ByteView pk, key.String());
  // libsodium takes bare pointers and reads fixed lengths, so the 32 bytes of key and the 64 of
  // signature must be checked before the call.
  if (pk.size() != crypto_sign_PUBLICKEYBYTES) return BadSignature("malformed Ed25519 host key");
  if (sig.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(sig.data(), data.data(), data.size(), pk.data()) != 0) {
    return BadSignature("host key signature does not verify");
  }
  return Error();
}

}  // namespace

bool KnownHostKeyAlgorithm(std::string_view algorithm) {
  return algorithm == kHostKeyEd25519 || IsRsa(algorithm);
}

// `ed25519_secret` must be the full 64-byte form, as bytes 32 to 63 go into the public blob. The
// blob is built from the member because the parameter has been moved from by then.
HostKeys::HostKeys(PKey rsa, Bytes rsa_blob, Secret ed25519_secret)
    : rsa_(std::move(rsa)), rsa_blob_(std::move(rsa_blob)), ed25519_secret_(std::move(ed25519_secret)) {
  // libsodium keeps the public key in the secret key's second half.
  ed25519_blob_ = Writer().String(kHostKeyEd25519).String(ed25519_secret_.view().subspan(32)).bytes();
}

Result<std::shared_ptr<const HostKeys>> GenerateHostKeys() {
  InitSodium();
  PKey rsa(EVP_RSA_gen(2048));
  if (!rsa) return Error::New("ssh: cannot make an RSA host key");
  HV_ASSIGN_OR_RETURN(Bytes rsa_blob, RsaBlob(rsa.get()));
  Secret secret(crypto_sign_SECRETKEYBYTES);
  // Needed only for the call; HostKeys takes the public key from the secret.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_keypair(pk, secret.data()) != 0) return Error::New("ssh: cannot make an Ed25519 host key");
  return std::shared_ptr<const HostKeys>(
      std::make_shared<HostKeys>(std::move(rsa), std::move(rsa_blob), std::move(secret)));
}

Bytes HostKeys::PublicBlob(std::string_view algorithm) const {
  return algorithm == kHostKeyEd25519 ? ed25519_blob_ : rsa_blob_;
}

Result<Bytes> HostKeys::Sign(std::string_view algorithm, ByteView data) const {
  if (algorithm == kHostKeyEd25519) {
    uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, data.data(), data.size(), ed25519_secret_.data());
    // The leading algorithm name is what VerifyHostSignature compares with the negotiated one.
    return Writer().String(algorithm).String(ByteView(sig, sizeof sig)).bytes();
  }
  MdCtx ctx(EVP_MD_CTX_new());
  size_t n = 0;
  // Without an output buffer, EVP_DigestSign only reports the largest size a signature can have.
  // The second call signs and sets `n` to the size used, hence the resize after it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, RsaDigest(algorithm), nullptr, rsa_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    return Error::New("ssh: cannot sign with the RSA host key");
  }
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) {
    return Error::New("ssh: cannot sign with the RSA host key");
  }
  sig.resize(n);
  return Writer().String(algorithm).String(sig).bytes();
}

Error VerifyHostSignature(std::string_view algorithm, ByteView key_blob, ByteView signature, ByteView data) {
  Reader key(key_blob);
  HV_ASSIGN_OR_RETURN(std::string key_type, key.Text());
  Reader sig(signature);
  HV_ASSIGN_OR_RETURN(std::string sig_type, sig.Text());
  HV_ASSIGN_OR_RETURN(ByteView sig_bytes, sig.String());
  // The signature must be of the negotiated algorithm, not merely of the key's.
  if (sig_type != algorithm) return BadSignature(Sprintf("host key signature is %q, not %q", sig_type, algorithm));
  // Algorithm and key type must fit together: an Ed25519 algorithm with an RSA key matches neither
  // branch and ends in the error below.
  if (algorithm == kHostKeyEd25519 && key_type == kHostKeyEd25519) return VerifyEd25519(key, sig_bytes, data);
  if (IsRsa(algorithm) && key_type == kKeyTypeRsa) return VerifyRsa(algorithm, key, sig_bytes, data);
  return BadSignature(Sprintf("host key of type %q for %q", key_type, algorithm));
}

}  // namespace halvern::ssh
