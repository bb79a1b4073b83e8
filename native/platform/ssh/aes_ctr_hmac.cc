/*
 * Encrypts and authenticates SSH packets in place with AES-CTR and HMAC. Packets must pass through
 * an instance in order, because each Crypt call advances its key stream. On receipt OpenLength
 * runs once on the header, then Open handles the rest of the packet and checks the tag.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "platform/ssh/cipher.h"
#include "platform/ssh/evp.h"

namespace halvern::ssh {
namespace {

constexpr size_t kMaxTag = 64;

// AES in counter mode, one key stream for the connection's life in this
// direction, with an HMAC over the sequence number and either the plaintext
// packet or (encrypt-then-MAC) the length and the ciphertext.
class AesCtrHmac final : public PacketCipher {
 public:
  AesCtrHmac(CipherCtx ctr, MacCtx mac, size_t tag_size, bool etm)
      : ctr_(std::move(ctr)), mac_(std::move(mac)), tag_size_(tag_size), etm_(etm) {}

  size_t BlockSize() const override { return 16; }
  bool LengthApart() const override { return etm_; }
  size_t TagSize() const override { return tag_size_; }

  void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> tag) override {
    if (etm_) {
      // Encryption comes first, since the tag covers ciphertext; the four length bytes use up no
      // key stream.
      Crypt(packet.subspan(4));
      Tag(seq, packet, tag);
    } else {
      // The tag covers plaintext, so it must be taken before Crypt overwrites the packet.
      Tag(seq, packet, tag);
      Crypt(packet);
    }
  }

  uint32_t OpenLength(uint32_t, std::span<uint8_t> header) override {
    if (!etm_) Crypt(header);
    return LoadUint32(header.data());
  }

  bool Open(uint32_t seq, std::span<uint8_t> packet, ByteView tag) override {
    std::array<uint8_t, kMaxTag> want;
    if (etm_) {
      Tag(seq, packet, want);
      // A mismatch returns before any decryption, with the key stream not advanced. Only tag_size_
      // bytes are compared: want has room for 64, and HMAC-SHA-256 fills 32.
      if (CRYPTO_memcmp(want.data(), tag.data(), tag_size_) != 0) return false;
      Crypt(packet.subspan(4));
      return true;
    }
    // Skips the header OpenLength has already decrypted. The tag needs the whole plaintext, so on
    // a false result packet holds decrypted but unauthenticated data that callers must not use.
    Crypt(packet.subspan(HeaderSize()));
    Tag(seq, packet, want);
    return CRYPTO_memcmp(want.data(), tag.data(), tag_size_) == 0;
  }

 private:
  // Counter mode XORs the data with the key stream, so this one operation both encrypts and
  // decrypts.
  void Crypt(std::span<uint8_t> data) {
    int n = 0;
    EVP_CipherUpdate(ctr_.get(), data.data(), &n, data.data(), static_cast<int>(data.size()));
  }

  void Tag(uint32_t seq, ByteView data, std::span<uint8_t> out) {
    uint8_t seq_bytes[4];
    StoreUint32(seq_bytes, seq);
    size_t n = 0;
    // A null key keeps the one set at construction.
    EVP_MAC_init(mac_.get(), nullptr, 0, nullptr);
    EVP_MAC_update(mac_.get(), seq_bytes, sizeof seq_bytes);
    EVP_MAC_update(mac_.get(), data.data(), data.size());
    EVP_MAC_final(mac_.get(), out.data(), &n, out.size());
  }

  CipherCtx ctr_;
  MacCtx mac_;
  const size_t tag_size_;
  const bool etm_;
};

}  // namespace

Result<std::unique_ptr<PacketCipher>> NewAesCtrHmac(const Secret& key, const Secret& iv, std::string_view mac,
                                                    const Secret& mac_key) {
  // Any size but 16 is taken as a 32-byte key, so callers must pass one of the two.
  const EVP_CIPHER* type = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  CipherCtx ctr(EVP_CIPHER_CTX_new());
  if (!ctr || EVP_CipherInit_ex(ctr.get(), type, nullptr, key.data(), iv.data(), 1) != 1) {
    return Error::New("ssh: cannot set up AES-CTR");
  }
  const bool sha512 = mac == kMacHmacSha512 || mac == kMacHmacSha512Etm;
  const bool etm = mac == kMacHmacSha256Etm || mac == kMacHmacSha512Etm;
  std::string digest = sha512 ? "SHA512" : "SHA256";
  // The parameter points into digest without copying it, so the string must live until
  // EVP_MAC_init has run.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                               OSSL_PARAM_construct_end()};
  Mac hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtx ctx(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
  if (!ctx || EVP_MAC_init(ctx.get(), mac_key.data(), mac_key.size(), params) != 1) {
    return Error::New("ssh: cannot set up HMAC");
  }
  return std::unique_ptr<PacketCipher>(
      std::make_unique<AesCtrHmac>(std::move(ctr), std::move(ctx), sha512 ? 64 : 32, etm));
}

}  // namespace halvern::ssh
