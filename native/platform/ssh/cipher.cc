/*
 * Builds the cipher object that protects one direction of an SSH connection, chosen by name from
 * two constant tables. KeySizesOf reads those tables, and NewPacketCipher checks its keys against
 * the same answer, so derived and accepted sizes agree. An unknown name travels as a null lookup,
 * then as a zero size, and becomes an error only in NewPacketCipher.
 */
#include "platform/ssh/cipher.h"

#include <array>

#include "base/sprintf.h"

namespace halvern::ssh {
namespace {

struct CipherInfo {
  std::string_view name;
  size_t key;
  size_t iv;
  bool aead;
};

// The ChaCha row has 64 key bytes because the length is encrypted under a key of its own: two keys
// of 32. Its IV size is 0 since the sequence number is the nonce.
constexpr std::array kCiphers = {
    CipherInfo{kCipherChacha20Poly1305, 64, 0, true}, CipherInfo{kCipherAes128Gcm, 16, 12, true},
    CipherInfo{kCipherAes256Gcm, 32, 12, true},       CipherInfo{kCipherAes128Ctr, 16, 16, false},
    CipherInfo{kCipherAes256Ctr, 32, 16, false},
};

struct MacInfo {
  std::string_view name;
  size_t key;
};

constexpr std::array kMacs = {
    MacInfo{kMacHmacSha256Etm, 32},
    MacInfo{kMacHmacSha512Etm, 64},
    MacInfo{kMacHmacSha256, 32},
    MacInfo{kMacHmacSha512, 64},
};

const CipherInfo* FindCipher(std::string_view name) {
  for (const CipherInfo& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const MacInfo* FindMac(std::string_view name) {
  for (const MacInfo& m : kMacs) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

class PlaintextCipher final : public PacketCipher {
 public:
  size_t BlockSize() const override { return 8; }
  // With the length inside the padded part, HeaderSize() is BlockSize(), so a reader takes 8 bytes
  // before it calls OpenLength.
  bool LengthApart() const override { return false; }
  size_t TagSize() const override { return 0; }
  void Seal(uint32_t, std::span<uint8_t>, std::span<uint8_t>) override {}
  uint32_t OpenLength(uint32_t, std::span<uint8_t> header) override {
    return LoadUint32(header.data());
  }
  bool Open(uint32_t, std::span<uint8_t>, ByteView) override { return true; }
};

}  // namespace

bool KnownCipher(std::string_view name) { return FindCipher(name) != nullptr; }

bool IsAeadCipher(std::string_view name) {
  const CipherInfo* c = FindCipher(name);
  return c != nullptr && c->aead;
}

bool KnownMac(std::string_view name) { return FindMac(name) != nullptr; }

KeySizes KeySizesOf(std::string_view cipher, std::string_view mac) {
  KeySizes sizes;
  if (const CipherInfo* c = FindCipher(cipher)) {
    sizes.key = c->key;
    sizes.iv = c->iv;
    // An AEAD cipher leaves mac_key at 0 whatever MAC is named, so NewPacketCipher then demands an
    // empty MAC key for it.
    if (!c->aead) {
      if (const MacInfo* m = FindMac(mac)) sizes.mac_key = m->key;
    }
  }
  return sizes;
}

std::unique_ptr<PacketCipher> NewPlaintextCipher() { return std::make_unique<PlaintextCipher>(); }

Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher, std::string_view mac,
                                                      const DirectionKeys& keys) {
  const KeySizes want = KeySizesOf(cipher, mac);
  // No table row has a zero key size, so zero here means the name was not found.
  if (want.key == 0 || (!IsAeadCipher(cipher) && want.mac_key == 0)) {
    return Errorf("ssh: unsupported cipher %q with MAC %q", cipher, mac);
  }
  if (keys.key.size() != want.key || keys.iv.size() != want.iv || keys.mac_key.size() != want.mac_key) {
    return Errorf("ssh: wrong key sizes for %s", cipher);
  }
  if (cipher == kCipherChacha20Poly1305) return NewChacha20Poly1305(keys.key);
  if (cipher == kCipherAes128Gcm || cipher == kCipherAes256Gcm) return NewAesGcm(keys.key, keys.iv);
  return NewAesCtrHmac(keys.key, keys.iv, mac, keys.mac_key);
}

}  // namespace halvern::ssh
