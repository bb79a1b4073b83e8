#include <openssl/evp.h>

#include "platform/ssh/cipher.h"
#include "platform/ssh/evp.h"

namespace halvern::ssh {
namespace {

constexpr size_t kGcmTagSize = 16;

// The length is additional data in the clear; the nonce is a fixed 4-byte
// part and a 64-bit invocation counter that grows by one per packet.
class AesGcm final : public PacketCipher {
 public:
  AesGcm(CipherCtx ctx, const Secret& iv) : ctx_(std::move(ctx)), iv_(Secret::CopyOf(iv.view())) {}

  size_t BlockSize() const override { return 16; }
  bool LengthApart() const override { return true; }
  size_t TagSize() const override { return kGcmTagSize; }

  void Seal(uint32_t, std::span<uint8_t> packet, std::span<uint8_t> tag) override {
    int n = 0;
    EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 1);
    EVP_CipherUpdate(ctx_.get(), nullptr, &n, packet.data(), 4);
    EVP_CipherUpdate(ctx_.get(), packet.data() + 4, &n, packet.data() + 4, static_cast<int>(packet.size() - 4));
    EVP_CipherFinal_ex(ctx_.get(), scratch_, &n);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data());
    NextInvocation();
  }

  uint32_t OpenLength(uint32_t, std::span<uint8_t> header) override { return LoadUint32(header.data()); }

  bool Open(uint32_t, std::span<uint8_t> packet, ByteView tag) override {
    int n = 0;
    uint8_t expected[kGcmTagSize];
    std::copy(tag.begin(), tag.end(), expected);
    EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 0);
    EVP_CipherUpdate(ctx_.get(), nullptr, &n, packet.data(), 4);
    EVP_CipherUpdate(ctx_.get(), packet.data() + 4, &n, packet.data() + 4, static_cast<int>(packet.size() - 4));
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected);
    // The final step compares the tag in constant time.
    const bool ok = EVP_CipherFinal_ex(ctx_.get(), scratch_, &n) == 1;
    NextInvocation();
    return ok;
  }

 private:
  void NextInvocation() {
    for (size_t i = iv_.size(); i-- > 4;) {
      if (++iv_.data()[i] != 0) break;
    }
  }

  CipherCtx ctx_;
  Secret iv_;
  uint8_t scratch_[16];  // the final step writes nothing, but wants somewhere to
};

}  // namespace

Result<std::unique_ptr<PacketCipher>> NewAesGcm(const Secret& key, const Secret& iv) {
  const EVP_CIPHER* type = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), nullptr, 1) != 1) {
    return Error::New("ssh: cannot set up AES-GCM");
  }
  return std::unique_ptr<PacketCipher>(std::make_unique<AesGcm>(std::move(ctx), iv));
}

}  // namespace halvern::ssh
