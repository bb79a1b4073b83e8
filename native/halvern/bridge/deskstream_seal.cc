/*
 * Encrypts and authenticates video packets with ChaCha20-Poly1305 through OpenSSL, and guards the
 * key bytes. A key is drawn or decoded, then create loads it into two cipher contexts, one per
 * direction of work. seal takes the next counter, derives the nonce from it and writes counter,
 * ciphertext and tag. open checks length, direction and counter before it decrypts, and records
 * the counter only once the tag has verified. Each path has its own mutex, so sealing and opening
 * do not wait for each other.
 */
#include "halvern/bridge/deskstream_seal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <iterator>
#include <utility>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern::bridge {
namespace {

constexpr size_t kCounterLen = 8;
constexpr size_t kTagLen = 16;
// Must match the 16 words of 64 bits in window_.
constexpr size_t kWindow = 1024;
constexpr uint64_t kViewerBit = uint64_t(1) << 63;

// Both directions use one key, and a nonce must not repeat under a key. The counter's top bit
// keeps the two sets of nonces apart.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (56 - 8 * i));
}

// Reads 8 bytes unchecked; open has tested the length before calling it.
uint64_t counterOf(std::span<const uint8_t> p) {
  uint64_t c = 0;
  for (size_t i = 0; i < kCounterLen; i++) c = c << 8 | p[i];
  return c;
}

}  // namespace

// ---- the key ----

deskRelayKey deskRelayKey::random() {
  deskRelayKey k;
  HV_CHECK(RAND_bytes(k.key_, int(kSize)) == 1, "the system's random source");
  return k;
}

Result<deskRelayKey> deskRelayKey::fromBase64(std::string_view text) {
  // 32 bytes are 44 characters ending in one "=": EVP_DecodeBlock counts
  // the padding as a zero byte, and only the canonical text re-encodes alike.
  if (text.size() != 44) return Error::New("relay key: not the Base64 of 32 bytes");
  // 44 characters decode to 44 / 4 * 3 = 33 bytes, the last of them from the padding.
  uint8_t raw[33];
  const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  deskRelayKey k;
  if (n == 33) std::memcpy(k.key_, raw, kSize);
  OPENSSL_cleanse(raw, sizeof raw);
  // Comparing the re-encoded text refuses input without the final "=", or with stray bits in its
  // last character, that would decode to 33 bytes as well.
  if (n != 33 || k.base64() != text) return Error::New("relay key: not the Base64 of 32 bytes");
  return k;
}

std::string deskRelayKey::base64() const {
  // 44 characters and the terminating zero that EVP_EncodeBlock writes; n leaves the zero out.
  unsigned char out[45];
  const int n = EVP_EncodeBlock(out, key_, int(kSize));
  std::string s(reinterpret_cast<const char*>(out), size_t(n));
  OPENSSL_cleanse(out, sizeof out);
  return s;
}

deskRelayKey::deskRelayKey(const deskRelayKey& o) { std::memcpy(key_, o.key_, kSize); }
deskRelayKey& deskRelayKey::operator=(const deskRelayKey& o) {
  std::memcpy(key_, o.key_, kSize);
  return *this;
}
// A plain memset of a dying object may be optimized away; OPENSSL_cleanse is not.
deskRelayKey::~deskRelayKey() { OPENSSL_cleanse(key_, kSize); }

// ---- the session's sealing ----

void deskRelaySeal::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

Result<std::shared_ptr<deskRelaySeal>> deskRelaySeal::create(const deskRelayKey& key, deskSealSide side) {
  Ctx ctx[2];
  // enc doubles as OpenSSL's direction flag and the array index: 1 encrypts, 0 decrypts. Later
  // calls pass a null cipher and key, which keeps these and sets just the nonce. On an early
  // return the contexts made so far free themselves.
  for (int enc = 1; enc >= 0; enc--) {
    Ctx c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr, enc) != 1) {
      return Errorf("relay seal: OpenSSL error %d", ERR_get_error());
    }
    ctx[enc] = std::move(c);
  }
  return std::shared_ptr<deskRelaySeal>(new deskRelaySeal(std::move(ctx[1]), std::move(ctx[0]), side));
}

deskRelaySeal::deskRelaySeal(Ctx seal, Ctx open, deskSealSide side)
    : sendSide_(side == deskSealSide::viewer ? kViewerBit : 0), sealCtx_(std::move(seal)), openCtx_(std::move(open)) {}

deskRelaySeal::~deskRelaySeal() = default;

Result<std::vector<uint8_t>> deskRelaySeal::seal(std::span<const uint8_t> rtp) {
  std::vector<uint8_t> out(kCounterLen + rtp.size() + kTagLen);
  MutexLock l(sealMu_);
  // Keeps the count below the top bit, which belongs to the direction flag.
  if (next_ >= kViewerBit - 1) return Error::New("relay seal: counter exhausted");
  // The number is used up even if encryption fails below, so no later packet gets the same nonce.
  const uint64_t counter = sendSide_ | next_++;
  for (size_t i = 0; i < kCounterLen; i++) out[i] = uint8_t(counter >> (56 - 8 * i));
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  EVP_CIPHER_CTX* c = sealCtx_.get();
  int n = 0;
  // An empty packet skips the update and yields just counter and tag. The tag can be fetched only
  // after the final call.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      (!rtp.empty() && EVP_CipherUpdate(c, out.data() + kCounterLen, &n, rtp.data(), int(rtp.size())) != 1) ||
      EVP_CipherFinal_ex(c, out.data() + kCounterLen + rtp.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), out.data() + kCounterLen + rtp.size()) != 1) {
    return Error::New("relay seal: sealing failed");
  }
  return out;
}

Error deskRelaySeal::drop(const char* why) {
  dropped_.fetch_add(1);
  return Error::New(why);
}

Result<std::vector<uint8_t>> deskRelaySeal::open(std::span<const uint8_t> payload) {
  if (payload.size() < kDeskSealOverhead) return drop("relay seal: payload too short");
  const uint64_t counter = counterOf(payload);
  // A payload sent back to its sender would authenticate, since both directions share the key; the
  // top bit exposes it.
  if ((counter & kViewerBit) == sendSide_) return drop("relay seal: payload of our own side");
  const std::span<const uint8_t> ct = payload.subspan(kCounterLen, payload.size() - kDeskSealOverhead);
  // Copied because the OpenSSL call takes a non-const pointer.
  std::vector<uint8_t> tag(payload.end() - kTagLen, payload.end());
  std::vector<uint8_t> out(ct.size());
  MutexLock l(openMu_);
  // Only a look, without marking: a forged payload with a huge counter would otherwise move the
  // window and make genuine packets stale. The lock is held until the mark below, so two copies of
  // a payload cannot both pass.
  if (!fresh(counter, false)) return drop("relay seal: replayed or stale counter");
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  EVP_CIPHER_CTX* c = openCtx_.get();
  int n = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), tag.data()) != 1 ||
      (!ct.empty() && EVP_CipherUpdate(c, out.data(), &n, ct.data(), int(ct.size())) != 1) ||
      EVP_CipherFinal_ex(c, out.data() + ct.size(), &n) != 1) {
    return drop("relay seal: payload does not authenticate");
  }
  fresh(counter, true);
  return out;
}

bool deskRelaySeal::fresh(uint64_t counter, bool mark) {
  const uint64_t c = counter & ~kViewerBit;
  if (!seen_ || c > top_) {
    if (!mark) return true;
    // The first counter has no predecessor; a full-width shift clears the window.
    const uint64_t shift = seen_ ? c - top_ : kWindow;
    if (shift >= kWindow) {
      std::memset(window_, 0, sizeof window_);
    } else {
      // Bit i stands for top - i: a newer top moves every bit up by shift.
      const size_t words = shift / 64, bits = shift % 64;
      // Runs from the top word down so that sources are read before they are overwritten. From top
      // 100 to 170 the shift is 70, one word and 6 bits, and the bit for 100 moves from 0 to 70.
      for (size_t i = std::size(window_); i-- > 0;) {
        uint64_t v = 0;
        if (i >= words) {
          v = window_[i - words] << bits;
          // Without the bits test, a whole-word shift would shift by 64, which is undefined for a
          // 64-bit value.
          if (bits != 0 && i > words) v |= window_[i - words - 1] >> (64 - bits);
        }
        window_[i] = v;
      }
    }
    seen_ = true;
    top_ = c;
    window_[0] |= 1;
    return true;
  }
  const uint64_t age = top_ - c;
  // With top 2000, counter 977 has age 1023 and can still be checked; 976 is refused even if it
  // never arrived.
  if (age >= kWindow) return false;
  const bool was = window_[age / 64] >> (age % 64) & 1;
  if (was) return false;
  if (mark) window_[age / 64] |= uint64_t(1) << (age % 64);
  return true;
}

}  // namespace halvern::bridge
