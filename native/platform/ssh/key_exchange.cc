/*
 * Runs one exchange as a small state machine whose state is which optionals are filled: `peer_`
 * once the peer's KEXINIT has been negotiated, `keys_` once `Derive` has run. OnPeerKexInit has to
 * come first, since it picks the algorithms and, on a client, makes the key pair whose public half
 * goes out. OnMethodMessage then hands the one expected message to ServerReply or ClientFinish,
 * and both fill `h_` before they derive keys. The cipher getters read `keys_`, so they need
 * has_keys().
 */
#include "platform/ssh/key_exchange.h"

#include <algorithm>

#include "platform/ssh/errors.h"

namespace halvern::ssh {
namespace {

AlgorithmLists ListsFor(const AlgorithmLists& ours, bool first) {
  AlgorithmLists lists = ours;
  if (!first) {
    // The markers mean something in the first exchange only.
    std::erase_if(lists.kex, [](const std::string& n) { return n != kKexCurve25519 && n != kKexCurve25519Libssh; });
  }
  return lists;
}

Error OutOfOrder(std::string_view what) { return ProtocolError(kDisconnectProtocolError, std::string(what)); }

}  // namespace

// `side` is kept by reference and must outlive this object; the session id is copied.
KeyExchange::KeyExchange(const ExchangeSide& side, ByteView session_id)
    : side_(side), session_id_(session_id.begin(), session_id.end()),
      ours_(BuildKexInit(ListsFor(side.algorithms, session_id.empty()))) {}

Result<std::vector<Bytes>> KeyExchange::OnPeerKexInit(ByteView payload) {
  if (peer_) return OutOfOrder("second KEXINIT in one exchange");
  HV_ASSIGN_OR_RETURN(KexInit peer, ParseKexInit(payload));
  const bool client = side_.role == Role::kClient;
  HV_ASSIGN_OR_RETURN(algs_, Negotiate(client ? ours_ : peer, client ? peer : ours_, side_.role, first()));
  // Set only after negotiation succeeds, so a KEXINIT that fails to parse or to match leaves
  // peer_kexinit_seen() false.
  peer_ = std::move(peer);
  if (!client) return std::vector<Bytes>{};
  ephemeral_ = NewEphemeralKey();
  return std::vector<Bytes>{Writer(kMsgKexEcdhInit).String(ephemeral_.public_key).bytes()};
}

Result<std::vector<Bytes>> KeyExchange::OnMethodMessage(ByteView payload) {
  if (!peer_) return OutOfOrder("key exchange message before KEXINIT");
  // A wrong guess costs the peer exactly one message, whatever its type; the flag lets the next
  // one through to the checks below.
  if (algs_.ignore_guess && !guess_dropped_) {
    guess_dropped_ = true;
    return std::vector<Bytes>{};
  }
  if (has_keys()) return OutOfOrder("key exchange message after the keys");
  const uint8_t want = side_.role == Role::kServer ? kMsgKexEcdhInit : kMsgKexEcdhReply;
  if (payload[0] != want) return OutOfOrder("key exchange message out of order");
  if (side_.role == Role::kServer) return ServerReply(payload);
  HV_RETURN_IF_ERROR(ClientFinish(payload));
  return std::vector<Bytes>{};
}

Result<std::vector<Bytes>> KeyExchange::ServerReply(ByteView payload) {
  Reader r(payload.subspan(1));
  HV_ASSIGN_OR_RETURN(ByteView client_public, r.String());
  ephemeral_ = NewEphemeralKey();
  HV_ASSIGN_OR_RETURN(Secret shared, SharedSecret(ephemeral_, client_public));
  const Bytes host_key = side_.host_keys->PublicBlob(algs_.host_key);
  h_ = Hash(host_key, client_public, ephemeral_.public_key, shared);
  // Signing comes before Derive, so a failed signature leaves has_keys() false.
  HV_ASSIGN_OR_RETURN(Bytes signature, side_.host_keys->Sign(algs_.host_key, h_));
  Derive(shared);
  return std::vector<Bytes>{
      Writer(kMsgKexEcdhReply).String(host_key).String(ephemeral_.public_key).String(signature).bytes()};
}

Error KeyExchange::ClientFinish(ByteView payload) {
  Reader r(payload.subspan(1));
  HV_ASSIGN_OR_RETURN(ByteView host_key, r.String());
  HV_ASSIGN_OR_RETURN(ByteView server_public, r.String());
  HV_ASSIGN_OR_RETURN(ByteView signature, r.String());
  HV_ASSIGN_OR_RETURN(Secret shared, SharedSecret(ephemeral_, server_public));
  // The client's public key is the first of the two here and in ServerReply; both ends must hash
  // the same fields in the same order to get the same `h_`.
  h_ = Hash(host_key, ephemeral_.public_key, server_public, shared);
  HV_RETURN_IF_ERROR(VerifyHostSignature(algs_.host_key, host_key, signature, h_));
  // The judge is asked only about a key whose signature over `h_` has verified, and no keys exist
  // until both checks pass.
  if (Error err = side_.check_host_key(host_key)) {
    return ProtocolError(kDisconnectHostKeyNotVerifiable, "host key not accepted", err);
  }
  Derive(shared);
  return Error();
}

Bytes KeyExchange::Hash(ByteView host_key, ByteView client_public, ByteView server_public,
                        const Secret& shared) const {
  // The hash orders the KEXINITs by role, not by ours and theirs, so each side swaps them as
  // needed.
  const bool client = side_.role == Role::kClient;
  return ExchangeHash({
      .client_version = side_.client_version,
      .server_version = side_.server_version,
      .client_kexinit = client ? ours_.payload : peer_->payload,
      .server_kexinit = client ? peer_->payload : ours_.payload,
      .host_key = host_key,
      .client_public = client_public,
      .server_public = server_public,
      .shared = &shared,
  });
}

void KeyExchange::Derive(const Secret& shared) {
  // The first exchange has no session id yet, so its own hash stands in for it; later exchanges
  // use the id given to the constructor.
  keys_ = DeriveKeys(shared, h_, first() ? ByteView(h_) : ByteView(session_id_), algs_);
}

Result<std::unique_ptr<PacketCipher>> KeyExchange::OutgoingCipher() const {
  const bool client = side_.role == Role::kClient;
  // Mirror image of IncomingCipher: what a client sends with the c2s keys, a server opens with the
  // same c2s keys.
  return client ? NewPacketCipher(algs_.cipher_c2s, algs_.mac_c2s, keys_->c2s)
                : NewPacketCipher(algs_.cipher_s2c, algs_.mac_s2c, keys_->s2c);
}

Result<std::unique_ptr<PacketCipher>> KeyExchange::IncomingCipher() const {
  const bool client = side_.role == Role::kClient;
  return client ? NewPacketCipher(algs_.cipher_s2c, algs_.mac_s2c, keys_->s2c)
                : NewPacketCipher(algs_.cipher_c2s, algs_.mac_c2s, keys_->c2s);
}

}  // namespace halvern::ssh
