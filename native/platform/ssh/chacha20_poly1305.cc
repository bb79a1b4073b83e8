/*
 * Seals and opens SSH packets in place with libsodium, the length under one key and the rest under
 * another. On the receiving side OpenLength comes first, to tell how long the packet is, and Open
 * then takes the whole packet with its length still encrypted. Nonce and tag key follow from the
 * sequence number, so both ends must count alike and a number must not recur under the same keys.
 */
#include <sodium.h>

#include <array>

#include "platform/ssh/cipher.h"

namespace halvern::ssh {
namespace {

constexpr size_t kChachaKeySize = 32;
constexpr size_t kPolyTagSize = crypto_onetimeauth_poly1305_BYTES;

// Two ChaCha20 keys: the second encrypts only the length, the first the rest
// and, from its first block, gives each packet's one-time Poly1305 key. The
// 64-bit nonce is the sequence number.
class Chacha20Poly1305 final : public PacketCipher {
 public:
  // Needs at least 64 bytes of key: bytes 0 to 31 become the main key, bytes 32 to 63 the length
  // key.
  explicit Chacha20Poly1305(const Secret& key)
      : main_key_(Secret::CopyOf(key.view().first(kChachaKeySize))),
        length_key_(Secret::CopyOf(key.view().subspan(kChachaKeySize, kChachaKeySize))) {}

  size_t BlockSize() const override { return 8; }
  bool LengthApart() const override { return true; }
  size_t TagSize() const override { return kPolyTagSize; }

  void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> tag) override {
    const Nonce nonce = NonceOf(seq);
    crypto_stream_chacha20_xor(packet.data(), packet.data(), 4, nonce.data(), length_key_.data());
    // Starts at block 1, because block 0 of this key and nonce is the source of the Poly1305 key
    // and must not also encrypt data.
    crypto_stream_chacha20_xor_ic(packet.data() + 4, packet.data() + 4, packet.size() - 4, nonce.data(), 1,
                                  main_key_.data());
    const Secret poly_key = PolyKey(nonce);
    // The tag covers the ciphertext, length included, so it can only be computed after both
    // encryptions.
    crypto_onetimeauth_poly1305(tag.data(), packet.data(), packet.size(), poly_key.data());
  }

  uint32_t OpenLength(uint32_t seq, std::span<uint8_t> header) override {
    // The tag covers the encrypted length, so the header stays as it came.
    uint8_t plain[4];
    crypto_stream_chacha20_xor(plain, header.data(), 4, NonceOf(seq).data(), length_key_.data());
    return LoadUint32(plain);
  }

  bool Open(uint32_t seq, std::span<uint8_t> packet, ByteView tag) override {
    const Nonce nonce = NonceOf(seq);
    const Secret poly_key = PolyKey(nonce);
    // Checked before anything is decrypted, so a packet that fails is left as it arrived.
    if (crypto_onetimeauth_poly1305_verify(tag.data(), packet.data(), packet.size(), poly_key.data()) != 0) {
      return false;
    }
    crypto_stream_chacha20_xor_ic(packet.data() + 4, packet.data() + 4, packet.size() - 4, nonce.data(), 1,
                                  main_key_.data());
    return true;
  }

 private:
  using Nonce = std::array<uint8_t, crypto_stream_chacha20_NONCEBYTES>;

  static Nonce NonceOf(uint32_t seq) {
    Nonce n{};
    StoreUint64(n.data(), seq);
    return n;
  }

  Secret PolyKey(const Nonce& nonce) const {
    Secret k(crypto_onetimeauth_poly1305_KEYBYTES);
    crypto_stream_chacha20(k.data(), k.size(), nonce.data(), main_key_.data());
    return k;
  }

  Secret main_key_;
  Secret length_key_;
};

}  // namespace

std::unique_ptr<PacketCipher> NewChacha20Poly1305(const Secret& key) {
  return std::make_unique<Chacha20Poly1305>(key);
}

}  // namespace halvern::ssh
