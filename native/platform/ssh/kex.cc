/*
 * Holds the computations of a key exchange and leaves sending and receiving to the caller. Both
 * sides' KEXINITs go into Negotiate, the ephemeral keys into SharedSecret, and everything
 * exchanged into ExchangeHash; DeriveKeys then turns secret and hash into keys for each direction.
 * The shared secret passes between these steps already encoded as an mpint with its length,
 * because both hashes take it in that form. Nothing is remembered between calls, so the caller
 * must keep the payloads and the session ID.
 */
#include "platform/ssh/kex.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include "base/sprintf.h"
#include "platform/ssh/errors.h"
#include "platform/ssh/evp.h"
#include "platform/ssh/host_key.h"

namespace halvern::ssh {
namespace {

constexpr size_t kCookieSize = 16;
constexpr size_t kDigestSize = 32;  // SHA-256, the hash of curve25519-sha256

std::vector<std::string> Names(std::initializer_list<std::string_view> names) {
  return {names.begin(), names.end()};
}

// These names sit in the key exchange list only to announce abilities; choosing one would leave
// the connection without a method.
bool IsMarker(std::string_view name) {
  return name == kExtInfoClient || name == kKexStrictClient || name == kKexStrictServer || name == "ext-info-s";
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The client's first name that the server has too, skipping markers.
Result<std::string> Choose(std::string_view what, const std::vector<std::string>& client,
                           const std::vector<std::string>& server) {
  // The client's order wins: client [a, b] and server [b, a] give a.
  for (const std::string& name : client) {
    if (!IsMarker(name) && Contains(server, name)) return name;
  }
  return ProtocolError(kDisconnectKeyExchangeFailed, Sprintf("no common %s algorithm", what));
}

// Feeds parts to SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  Sha256& Add(ByteView v) {
    EVP_DigestUpdate(ctx_.get(), v.data(), v.size());
    return *this;
  }
  // `out` must have room for 32 bytes, and nothing can be added after this.
  void Finish(uint8_t* out) { EVP_DigestFinal_ex(ctx_.get(), out, nullptr); }

 private:
  MdCtx ctx_;
};

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended by
// HASH(K || H || everything so far) until there is enough.
Secret DeriveKey(const Secret& shared, ByteView h, char letter, ByteView session_id, size_t size) {
  // A kind of key that the cipher or MAC does not use comes back empty, with no hash run.
  if (size == 0) return Secret();
  // Rounds up to whole digests: 48 bytes take (48 + 31) / 32 = 2 rounds, which make 64 bytes, and
  // the first 48 are kept.
  const size_t rounds = (size + kDigestSize - 1) / kDigestSize;
  Secret material(rounds * kDigestSize);
  const uint8_t x = static_cast<uint8_t>(letter);
  Sha256().Add(shared.view()).Add(h).Add(ByteView(&x, 1)).Add(session_id).Finish(material.data());
  // Round i hashes the i * 32 bytes made so far; the letter and the session ID enter directly only
  // in the first round.
  for (size_t i = 1; i < rounds; ++i) {
    Sha256()
        .Add(shared.view())
        .Add(h)
        .Add(material.view().first(i * kDigestSize))
        .Finish(material.data() + i * kDigestSize);
  }
  return Secret::CopyOf(material.view().first(size));
}

DirectionKeys DeriveDirection(const Secret& shared, ByteView h, ByteView session_id, const std::string& cipher,
                              const std::string& mac, char iv, char key, char mac_key) {
  const KeySizes sizes = KeySizesOf(cipher, mac);
  DirectionKeys keys;
  keys.iv = DeriveKey(shared, h, iv, session_id, sizes.iv);
  keys.key = DeriveKey(shared, h, key, session_id, sizes.key);
  keys.mac_key = DeriveKey(shared, h, mac_key, session_id, sizes.mac_key);
  return keys;
}

}  // namespace

AlgorithmLists DefaultAlgorithms(Role role, bool first_exchange) {
  AlgorithmLists lists;
  lists.kex = Names({kKexCurve25519, kKexCurve25519Libssh});
  // Markers are offered in the first exchange only, the one in which Negotiate can turn strict
  // mode on.
  if (first_exchange && role == Role::kClient) {
    lists.kex.emplace_back(kExtInfoClient);
    lists.kex.emplace_back(kKexStrictClient);
  } else if (first_exchange) {
    lists.kex.emplace_back(kKexStrictServer);
  }
  // Order matters in these lists when we are the client, since Choose follows the client's
  // preference.
  lists.host_keys = Names({kHostKeyEd25519, kHostKeyRsaSha512, kHostKeyRsaSha256});
  lists.ciphers = Names({kCipherChacha20Poly1305, kCipherAes128Gcm, kCipherAes256Gcm, kCipherAes128Ctr,
                         kCipherAes256Ctr});
  lists.macs = Names({kMacHmacSha256Etm, kMacHmacSha512Etm, kMacHmacSha256, kMacHmacSha512});
  return lists;
}

KexInit BuildKexInit(const AlgorithmLists& ours) {
  KexInit k;
  k.kex = ours.kex;
  k.host_keys = ours.host_keys;
  k.ciphers_c2s = k.ciphers_s2c = ours.ciphers;
  k.macs_c2s = k.macs_s2c = ours.macs;
  k.compression_c2s = k.compression_s2c = Names({kCompressionNone});
  uint8_t cookie[kCookieSize];
  // Fresh random bytes make our KEXINIT, and with it the exchange hash, differ from one exchange
  // to the next.
  randombytes_buf(cookie, sizeof cookie);
  Writer w(kMsgKexInit);
  w.Raw(ByteView(cookie, sizeof cookie));
  // The lists carry no labels on the wire, so their order is their meaning; ParseKexInit walks the
  // same order.
  for (const auto* list : {&k.kex, &k.host_keys, &k.ciphers_c2s, &k.ciphers_s2c, &k.macs_c2s, &k.macs_s2c,
                           &k.compression_c2s, &k.compression_s2c}) {
    w.NameList(*list);
  }
  // Two empty language lists, no guessed packet to follow, and the reserved field of zero.
  w.NameList({}).NameList({}).Bool(false).Uint32(0);
  k.payload = std::move(w).bytes();
  return k;
}

Result<KexInit> ParseKexInit(ByteView payload) {
  KexInit k;
  // The exchange hash covers the peer's exact bytes, so they are kept rather than encoded again
  // from the parsed fields.
  k.payload.assign(payload.begin(), payload.end());
  Reader r(payload);
  // A lambda lets each Reader error leave early and still be turned into a ProtocolError in one
  // place.
  auto parse = [&]() -> Error {
    HV_ASSIGN_OR_RETURN(uint8_t msg, r.Byte());
    if (msg != kMsgKexInit) return Error::New("not a KEXINIT");
    // The cookie is only stepped over here; it stays in the copied payload.
    for (size_t i = 0; i < kCookieSize; ++i) HV_RETURN_IF_ERROR(r.Byte().error());
    for (auto* list : {&k.kex, &k.host_keys, &k.ciphers_c2s, &k.ciphers_s2c, &k.macs_c2s, &k.macs_s2c,
                       &k.compression_c2s, &k.compression_s2c}) {
      HV_ASSIGN_OR_RETURN(*list, r.NameList());
    }
    HV_RETURN_IF_ERROR(r.NameList().error());  // languages, unused
    HV_RETURN_IF_ERROR(r.NameList().error());
    HV_ASSIGN_OR_RETURN(k.first_kex_follows, r.Bool());
    return r.Uint32().error();
  };
  if (Error err = parse()) return ProtocolError(kDisconnectProtocolError, "malformed KEXINIT: " + err.Message());
  return k;
}

Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server, Role we, bool first_exchange) {
  Negotiated n;
  HV_ASSIGN_OR_RETURN(n.kex, Choose("key exchange", client.kex, server.kex));
  HV_ASSIGN_OR_RETURN(n.host_key, Choose("host key", client.host_keys, server.host_keys));
  HV_ASSIGN_OR_RETURN(n.cipher_c2s, Choose("cipher", client.ciphers_c2s, server.ciphers_c2s));
  HV_ASSIGN_OR_RETURN(n.cipher_s2c, Choose("cipher", client.ciphers_s2c, server.ciphers_s2c));
  // An AEAD cipher authenticates its own packets, so the MAC name stays empty and having no MAC in
  // common is no failure. Each direction is settled by itself.
  if (!IsAeadCipher(n.cipher_c2s)) {
    HV_ASSIGN_OR_RETURN(n.mac_c2s, Choose("MAC", client.macs_c2s, server.macs_c2s));
  }
  if (!IsAeadCipher(n.cipher_s2c)) {
    HV_ASSIGN_OR_RETURN(n.mac_s2c, Choose("MAC", client.macs_s2c, server.macs_s2c));
  }
  // The chosen name is dropped because we offer only "none"; what counts is that the peer has it
  // too.
  HV_RETURN_IF_ERROR(Choose("compression", client.compression_c2s, server.compression_c2s).error());
  HV_RETURN_IF_ERROR(Choose("compression", client.compression_s2c, server.compression_s2c).error());
  // Only names we offered can match, but the peer's list decides which.
  if (!KnownCipher(n.cipher_c2s) || !KnownCipher(n.cipher_s2c) || !KnownHostKeyAlgorithm(n.host_key)) {
    return ProtocolError(kDisconnectKeyExchangeFailed, "negotiated an algorithm we do not speak");
  }
  n.strict = first_exchange && Contains(client.kex, kKexStrictClient) && Contains(server.kex, kKexStrictServer);
  const KexInit& peer = we == Role::kClient ? server : client;
  // A guessed packet is usable only when the peer's first key exchange and first host key names
  // are the negotiated ones. If its list starts with kKexCurve25519Libssh but kKexCurve25519 is
  // chosen, the guess must be ignored.
  n.ignore_guess = peer.first_kex_follows && (peer.kex.empty() || peer.kex[0] != n.kex || peer.host_keys.empty() ||
                                              peer.host_keys[0] != n.host_key);
  return n;
}

EphemeralKey NewEphemeralKey() {
  EphemeralKey k;
  k.private_key = Secret(crypto_scalarmult_SCALARBYTES);
  // Random bytes will do as they are, since libsodium clamps the scalar when it uses it.
  randombytes_buf(k.private_key.data(), k.private_key.size());
  crypto_scalarmult_base(k.public_key.data(), k.private_key.data());
  return k;
}

Result<Secret> SharedSecret(const EphemeralKey& ours, ByteView peer_public) {
  // crypto_scalarmult reads 32 bytes from a bare pointer, so a shorter key must be turned away
  // first.
  if (peer_public.size() != crypto_scalarmult_BYTES) {
    return ProtocolError(kDisconnectKeyExchangeFailed, "curve25519 public key of the wrong size");
  }
  Secret raw(crypto_scalarmult_BYTES);
  // libsodium refuses a result of all zeros, which a low-order point gives.
  if (crypto_scalarmult(raw.data(), ours.private_key.data(), peer_public.data()) != 0) {
    return ProtocolError(kDisconnectKeyExchangeFailed, "curve25519 public key of low order");
  }
  // RFC 8731: the 32 bytes as an unsigned big-endian number, written as an mpint.
  size_t skip = 0;
  while (skip < raw.size() && raw.data()[skip] == 0) ++skip;
  const size_t len = raw.size() - skip;
  // An mpint is signed, so a set top bit needs a zero byte in front. A raw value starting 00 80
  // gives skip 1, len 31 and a pad: the length field says 32 and the whole takes 36 bytes.
  const bool pad = len > 0 && (raw.data()[skip] & 0x80) != 0;
  Secret mpint(4 + len + (pad ? 1 : 0));
  StoreUint32(mpint.data(), static_cast<uint32_t>(len + (pad ? 1 : 0)));
  std::copy(raw.data() + skip, raw.data() + raw.size(), mpint.data() + 4 + (pad ? 1 : 0));
  return mpint;
}

Bytes ExchangeHash(const ExchangeHashInput& in) {
  Writer w;
  // Both ends must hash the same fields in this order, the client's before the server's whichever
  // side we are.
  w.String(in.client_version).String(in.server_version).String(in.client_kexinit).String(in.server_kexinit);
  w.String(in.host_key).String(in.client_public).String(in.server_public);
  Bytes h(kDigestSize);
  // The secret is added without String because it already carries its length; a second one would
  // change the hash.
  Sha256().Add(w.bytes()).Add(in.shared->view()).Finish(h.data());
  return h;
}

SessionKeys DeriveKeys(const Secret& shared, ByteView exchange_hash, ByteView session_id, const Negotiated& algs) {
  SessionKeys keys;
  // Each letter gives a separate value from the same secret: IV, key and MAC key for each
  // direction. On a re-key the exchange hash is new, but `session_id` must still be the hash of
  // the first exchange.
  keys.c2s = DeriveDirection(shared, exchange_hash, session_id, algs.cipher_c2s, algs.mac_c2s, 'A', 'C', 'E');
  keys.s2c = DeriveDirection(shared, exchange_hash, session_id, algs.cipher_s2c, algs.mac_s2c, 'B', 'D', 'F');
  return keys;
}

}  // namespace halvern::ssh
