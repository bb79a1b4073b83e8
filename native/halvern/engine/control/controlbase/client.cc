/*
 * Runs the client's side of a two-message Noise handshake, split so that the first message can be
 * built before a connection exists. ClientDeferred mixes the version and keys into a symmetric
 * state and returns the message with a continuation that holds this state and the private keys.
 * The continuation reads the reply from a connection, finishes the key agreement and yields the
 * record codec, bare from Complete or wrapped in a Conn by the call operator. It works once, and
 * the mixing steps must keep their order, as each depends on the hash and key left by those
 * before.
 */
#include <string>

#include "base/sprintf.h"
#include "control/controlbase/handshake.h"
#include "control/controlbase/handshake_internal.h"
#include "platform/wireguard/crypto.h"

namespace halvern::controlbase {

Result<ClientInitiation> ClientDeferred(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                        uint16_t version, const EphemeralSource& ephemeral) {
  ClientContinuation cont;
  cont.state_ = std::make_unique<symmetricState>();
  cont.machine_priv_ = internal::PrivateKeyBytes(machine_key);
  cont.ephemeral_priv_ = ephemeral ? ephemeral() : wireguard::NewPrivateKey();
  cont.control_key_ = control_key;
  cont.version_ = version;
  symmetricState& s = *cont.state_;
  const wireguard::Key control_pub = internal::PublicKeyBytes(control_key);

  s.Initialize();
  // The version is hashed but also sent in clear below; a peer that hashed another version ends up
  // with a different hash, and the tags no longer verify.
  s.MixHash(wireguard::AsBytes(protocolVersionPrologue(version)));
  s.MixHash(control_pub);

  InitiationMessage msg{};
  msg[0] = uint8_t(version >> 8);
  msg[1] = uint8_t(version);
  msg[2] = kMsgTypeInitiation;
  // The length's high byte is fixed at zero, so the body must stay below 256 bytes.
  msg[3] = 0;
  msg[4] = uint8_t(kInitiationSize - kInitiationHeaderSize);

  const wireguard::Key ephemeral_pub = wireguard::PublicKeyOf(cont.ephemeral_priv_);
  std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), msg.begin() + kInitiationEphemeralOffset);
  s.MixHash(ephemeral_pub);

  Result<singleUseCHP> es = s.MixDH(cont.ephemeral_priv_, control_pub);
  if (!es.ok()) return Errorf("computing es: %w", es.error());
  const wireguard::Key machine_pub = internal::PublicKeyBytes(machine_key.Public());
  // The machine's public key travels encrypted under the es key, so only the holder of the control
  // private key can read it.
  s.EncryptAndHash(*es, std::span(msg).subspan(kInitiationMachineKeyOffset, kKeySize + kTagSize), machine_pub);

  Result<singleUseCHP> ss = s.MixDH(cont.machine_priv_, control_pub);
  if (!ss.ok()) return Errorf("computing ss: %w", ss.error());
  // The payload is empty and only its tag is sent; it proves possession of the machine private
  // key, which went into ss.
  s.EncryptAndHash(*ss, std::span(msg).subspan(kInitiationPayloadTagOffset, kTagSize), {});

  return ClientInitiation{msg, std::move(cont)};
}

ClientContinuation::~ClientContinuation() {
  wireguard::SecureZero(machine_priv_.data(), machine_priv_.size());
  wireguard::SecureZero(ephemeral_priv_.data(), ephemeral_priv_.size());
}

Result<std::shared_ptr<Conn>> ClientContinuation::operator()(const Context& ctx, std::shared_ptr<netio::Conn> conn) {
  // Complete only borrows the connection; ownership moves into the Conn after the handshake has
  // succeeded.
  HV_ASSIGN_OR_RETURN(Handshake hs, Complete(ctx, *conn));
  return std::make_shared<Conn>(std::move(conn), std::move(hs));
}

Result<Handshake> ClientContinuation::Complete(const Context& ctx, netio::Conn& conn) {
  symmetricState& s = *state_;
  s.CheckUsable();
  // Marks the state finished on every return from here on, errors included, so a failed attempt
  // cannot be retried with the same continuation.
  struct Finish {
    symmetricState& s;
    ~Finish() { s.MarkFinished(); }
  } finish{s};

  internal::ScopedDeadline deadline(ctx, conn);
  if (deadline.error()) return deadline.error();

  uint8_t msg[kResponseSize];
  if (Error err = netio::ReadFull(conn, std::span(msg, kHeaderSize))) {
    return Errorf("reading response header: %w", err);
  }
  // Big-endian: bytes 1 and 2 give 258. For an error message this is the length of the text, at
  // most 65535.
  const size_t len = size_t(msg[1]) << 8 | msg[2];
  if (msg[0] == kMsgTypeError) {
    std::string text(len, '\0');
    HV_RETURN_IF_ERROR(netio::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(text.data()), len)));
    return Errorf("server error: %q", text);
  }
  if (msg[0] != kMsgTypeResponse) return Errorf("unexpected response message type %d", msg[0]);
  if (len != kResponseSize - kHeaderSize) return Errorf("wrong length %d received for handshake response", len);
  HV_RETURN_IF_ERROR(netio::ReadFull(conn, std::span(msg + kHeaderSize, len)));

  wireguard::Key server_ephemeral;
  std::copy(msg + kHeaderSize, msg + kHeaderSize + kKeySize, server_ephemeral.begin());
  s.MixHash(server_ephemeral);
  Result<singleUseCHP> ee = s.MixDH(ephemeral_priv_, server_ephemeral);
  if (!ee.ok()) return Errorf("computing ee: %w", ee.error());
  Result<singleUseCHP> se = s.MixDH(machine_priv_, server_ephemeral);
  if (!se.ok()) return Errorf("computing se: %w", se.error());
  if (Error err = s.DecryptAndHash(*se, {}, std::span(msg + kHeaderSize + kKeySize, kTagSize))) {
    return Errorf("decrypting payload: %w", err);
  }
  // The first cipher seals and the second opens; swapping them would leave this end using the
  // wrong key for each direction.
  auto split = s.Split(RecordCipher::Direction::kSeal, RecordCipher::Direction::kOpen);
  if (!split.ok()) return Errorf("finalizing handshake: %w", split.error());
  return Handshake{version_, control_key_, s.h(),
                   Codec{RecordEncoder(std::move(split->first)), RecordDecoder(std::move(split->second))}};
}

}  // namespace halvern::controlbase
