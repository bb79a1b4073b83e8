// File: platform/ssh/cipher.h
//
// `PacketCipher`: the protection of one direction of the binary packet
// protocol under one set of keys. The packet layer pads and frames; a cipher
// encrypts a whole framed packet in place and makes its tag, and on the way in
// first reveals the length, then checks the tag and decrypts the rest.
//
// Three families, as their peers define them:
//   - chacha20-poly1305@openssh.com: the length encrypted under its own key,
//     the sequence number as nonce, a Poly1305 tag over everything;
//   - aes128/256-gcm@openssh.com: the length as additional data in the clear,
//     a 64-bit invocation counter in the nonce;
//   - aes128/256-ctr with an HMAC: over the plaintext packet (hmac-sha2-*), or
//     over the length and the ciphertext (the -etm@openssh.com forms, whose
//     length travels in the clear).
// Tags are compared in constant time. A cipher is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/ssh/secret.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // The padded part is a multiple of this many bytes.
  virtual size_t BlockSize() const = 0;
  // Whether the 4-byte length stays outside the padded part (AEAD and
  // encrypt-then-MAC): then only what follows it is a multiple of the block.
  virtual bool LengthApart() const = 0;
  virtual size_t TagSize() const = 0;
  // Bytes a reader takes before it can know the length.
  size_t HeaderSize() const { return LengthApart() ? 4 : BlockSize(); }

  // Encrypts `packet` (length, padding length, payload, padding) in place and
  // writes TagSize() bytes to `tag`.
  virtual void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<uint8_t> tag) = 0;
  // The packet length from the first HeaderSize() bytes of a packet; may
  // decrypt them in place.
  virtual uint32_t OpenLength(uint32_t seq, std::span<uint8_t> header) = 0;
  // Checks the tag of a whole packet whose header went through OpenLength and
  // decrypts the rest in place; false when the tag is wrong.
  [[nodiscard]] virtual bool Open(uint32_t seq, std::span<uint8_t> packet, ByteView tag) = 0;
};

// What the key derivation must produce for a cipher and its MAC.
struct KeySizes {
  size_t key = 0;
  size_t iv = 0;
  size_t mac_key = 0;
};

// Whether we speak this cipher, and whether it carries its own tag (then no
// MAC is negotiated for it).
bool KnownCipher(std::string_view name);
bool IsAeadCipher(std::string_view name);
bool KnownMac(std::string_view name);
// Sizes for a known cipher and (for a non-AEAD one) a known MAC.
KeySizes KeySizesOf(std::string_view cipher, std::string_view mac);

// The keys of one direction, as the key derivation makes them.
struct DirectionKeys {
  Secret iv;
  Secret key;
  Secret mac_key;
};

// Before the first NEWKEYS: no encryption, no tag, blocks of 8.
std::unique_ptr<PacketCipher> NewPlaintextCipher();
// A cipher for a known name (and MAC, ignored for AEAD ciphers), keyed with
// sizes from KeySizesOf.
Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher, std::string_view mac,
                                                      const DirectionKeys& keys);

// The families' constructors, for NewPacketCipher.
std::unique_ptr<PacketCipher> NewChacha20Poly1305(const Secret& key);
Result<std::unique_ptr<PacketCipher>> NewAesGcm(const Secret& key, const Secret& iv);
Result<std::unique_ptr<PacketCipher>> NewAesCtrHmac(const Secret& key, const Secret& iv, std::string_view mac,
                                                    const Secret& mac_key);

}  // namespace halvern::ssh
