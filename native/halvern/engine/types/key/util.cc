/*
 * Supplies the shared primitives under the key types: random bytes, clamping, hex and Base64 text,
 * constant-time checks, wiping, and the libsodium box and signature calls. For a box, boxBeforeNM
 * first turns a key pair into a symmetric key, which secretboxSealWithRandomNonce or secretboxOpen
 * then uses. Most functions that call libsodium run EnsureCrypto first, so callers need no setup
 * step of their own.
 */
#include "types/key/util.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::key {

const Error& ErrUnsupported() {
  // The object is never deleted, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const Error& err = *new Error(Error::New("key type not supported on this platform"));
  return err;
}

void EnsureCrypto() {
  // A static local is initialized once, even with concurrent callers. sodium_init returns 0 the
  // first time and 1 if already done, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  HV_CHECK(ok, "libsodium initialisation failed");
}

void rand(std::span<uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    // getrandom may deliver fewer bytes than asked. If 32 are wanted and 20 arrive, the next pass
    // asks for 12 at offset 20.
    const ssize_t n = getrandom(b.data() + off, b.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Fatal must not return: a negative n would otherwise be added to off below.
      Fatal(Sprintf("unable to read random bytes from OS: %v", std::string(std::strerror(errno))));
    }
    off += static_cast<size_t>(n);
  }
}

void clamp25519Private(std::span<uint8_t, 32> b) {
  // Clears the low three bits, then clears the top bit and sets the one below it. For example,
  // b[0] 0xff becomes 0xf8, and b[31] 0x00 becomes 0x40, so a clamped key is never zero.
  b[0] &= 0xf8;
  b[31] = (b[31] & 0x7f) | 0x40;
}

void appendHexKey(std::string& out, std::string_view prefix, std::span<const uint8_t> key) {
  out.reserve(out.size() + prefix.size() + 2 * key.size());
  out += prefix;
  AppendHex(out, key);
}

bool fromHexChar(char c, uint8_t* v) {
  if (c >= '0' && c <= '9') {
    *v = static_cast<uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *v = static_cast<uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *v = static_cast<uint8_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Checks prefix, then length, then digits. The error texts give the expected prefix or the sizes
// but never the input itself, which may be a private key.
Error parseHex(std::span<uint8_t> dst, std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  const std::string_view hex = text.substr(prefix.size());
  if (hex.size() != 2 * dst.size()) {
    return Errorf("key hex has the wrong size, got %d want %d", hex.size(), 2 * dst.size());
  }
  // Decoding goes to scratch so that a bad digit late in the text leaves dst unchanged. Scratch
  // may hold secret bytes, so both exits after this point wipe it.
  std::vector<uint8_t> scratch(dst.size());
  for (size_t i = 0; i < dst.size(); ++i) {
    uint8_t hi, lo;
    if (!fromHexChar(hex[2 * i], &hi) || !fromHexChar(hex[2 * i + 1], &lo)) {
      Wipe(scratch);
      return Error::New("invalid hex character in key");
    }
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 0x4f.
    scratch[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(dst.data(), scratch.data(), dst.size());
  Wipe(scratch);
  return Error();
}

std::string Base64Std(std::span<const uint8_t> b) {
  EnsureCrypto();
  // The encoded length counts the terminating NUL: 32 bytes need 45 characters here, and 44 remain
  // after pop_back.
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string debug32(const std::array<uint8_t, 32>& k) {
  if (ConstantTimeIsZero(k)) return std::string();
  // Five Base64 characters hold 30 bits, so the first 4 bytes (32 bits) are enough to produce
  // them.
  const std::string b64 = Base64Std(std::span<const uint8_t>(k.data(), 4));
  return "[" + b64.substr(0, 5) + "]";
}

bool ConstantTimeIsZero(std::span<const uint8_t> b) {
  EnsureCrypto();
  return sodium_is_zero(b.data(), b.size()) == 1;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Only the lengths can end the comparison early; where the contents differ does not affect the
  // timing.
  if (a.size() != b.size()) return false;
  EnsureCrypto();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// sodium_memzero is not optimized away as a plain memset before the end of a lifetime can be.
void Wipe(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

}  // namespace halvern::key

namespace halvern::key {

void boxBeforeNM(std::span<uint8_t, 32> out, const std::array<uint8_t, 32>& peer_public,
                 const std::array<uint8_t, 32>& private_key) {
  EnsureCrypto();
  std::array<uint8_t, 32> point{};
  if (crypto_scalarmult_curve25519(point.data(), private_key.data(), peer_public.data()) != 0) {
    // A low-order public key: the shared point is zero.
    point.fill(0);
  }
  static const uint8_t kZeroNonce[16] = {};
  // Hashing the raw point with a zero nonce and the default constant (the null argument) is how
  // NaCl's box derives its key, so the result fits standard box peers.
  crypto_core_hsalsa20(out.data(), kZeroNonce, point.data(), nullptr);
  Wipe(point);
}

std::array<uint8_t, 64> ed25519Sign(const std::array<uint8_t, 64>& sk, std::span<const uint8_t> msg) {
  EnsureCrypto();
  std::array<uint8_t, 64> sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  return sig;
}

std::vector<uint8_t> secretboxSealWithRandomNonce(const std::array<uint8_t, 32>& key,
                                                  std::span<const uint8_t> clear) {
  EnsureCrypto();
  // Layout is nonce (24), authenticator (16), ciphertext: a 5-byte message becomes 45 bytes. The
  // nonce must be filled in before the next call, which reads it from the front of this same
  // buffer.
  std::vector<uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
  rand(std::span<uint8_t>(out.data(), crypto_secretbox_NONCEBYTES));
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, clear.data(), clear.size(), out.data(),
                        key.data());
  return out;
}

bool secretboxOpen(const std::array<uint8_t, 32>& key, std::span<const uint8_t> sealed,
                   std::vector<uint8_t>* clear) {
  EnsureCrypto();
  // This check also keeps the subtraction below from wrapping; exactly 40 bytes leaves an empty
  // message.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  const std::span<const uint8_t> box = sealed.subspan(crypto_secretbox_NONCEBYTES);
  std::vector<uint8_t> out(box.size() - crypto_secretbox_MACBYTES);
  // Authentication fails for a wrong key or altered bytes, and *clear is then left untouched.
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), sealed.data(), key.data()) != 0) {
    return false;
  }
  *clear = std::move(out);
  return true;
}

}  // namespace halvern::key
