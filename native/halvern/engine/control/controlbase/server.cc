/*
 * Answers one client initiation: it checks the plain header, repeats the client's hashing and key
 * mixing over the message's fields, then builds the response and splits the state into two record
 * ciphers. Each mixing step depends on those before it, so they must run in the order the client
 * used. From the header checks up to the Split, a failure goes through Refuse, which sends the
 * client a fixed text and gives the detailed cause to the caller alone. A failed Split or response
 * write just closes the connection.
 */
#include "base/sprintf.h"
#include "control/controlbase/handshake.h"
#include "control/controlbase/handshake_internal.h"
#include "platform/wireguard/crypto.h"

namespace halvern::controlbase {
namespace {

// Sends the type-3 refusal and closes conn; returns the error for the
// caller, naming the cause.
Error Refuse(netio::Conn& conn, std::string_view text, const Error& cause) {
  std::string msg;
  msg.push_back(char(kMsgTypeError));
  // The length is big-endian in two bytes, so text must stay below 65536 bytes; a 28-byte text
  // gives 0x00 0x1c.
  msg.push_back(char(text.size() >> 8));
  msg.push_back(char(text.size()));
  msg.append(text);
  (void)conn.Write(msg);
  conn.Close();
  return Errorf("%s: %w", text, cause);
}

}  // namespace

Result<std::shared_ptr<Conn>> Server(const Context& ctx, std::shared_ptr<netio::Conn> conn,
                                     const key::MachinePrivate& server_key, std::span<const uint8_t> initiation,
                                     uint16_t min_version) {
  internal::ScopedDeadline deadline(ctx, *conn);
  if (deadline.error()) {
    conn->Close();
    return deadline.error();
  }
  if (initiation.size() < kInitiationHeaderSize) {
    return Refuse(*conn, kRefuseHandshake, Errorf("initiation of %d bytes", initiation.size()));
  }
  const uint16_t version = uint16_t(initiation[0] << 8 | initiation[1]);
  // The version is judged before type and length, so an old client hears about its version even if
  // the rest of its message has another shape.
  if (version < min_version) {
    return Refuse(*conn, kRefuseVersion, Errorf("client version %d", version));
  }
  const size_t len = size_t(initiation[3]) << 8 | initiation[4];
  if (initiation[2] != kMsgTypeInitiation) {
    return Refuse(*conn, kRefuseHandshake, Errorf("message type %d", initiation[2]));
  }
  // Both the real size and the length field must fit, which keeps the fixed offsets below inside
  // the span.
  if (initiation.size() != kInitiationSize || len != kInitiationSize - kInitiationHeaderSize) {
    return Refuse(*conn, kRefuseHandshake, Errorf("initiation of %d bytes, length field %d", initiation.size(), len));
  }

  symmetricState s;
  wireguard::Key server_priv = internal::PrivateKeyBytes(server_key);
  // Holds a reference, so the key must be declared before its guard; the wipe then runs on every
  // return below.
  struct Wipe {
    wireguard::Key& k;
    ~Wipe() { wireguard::SecureZero(k.data(), k.size()); }
  } wipe_server{server_priv};
  s.Initialize();
  // If the two ends disagree on the version, their hashes differ and the first tag fails.
  s.MixHash(wireguard::AsBytes(protocolVersionPrologue(version)));
  s.MixHash(internal::PublicKeyBytes(server_key.Public()));

  wireguard::Key client_ephemeral;
  std::copy_n(initiation.begin() + kInitiationEphemeralOffset, kKeySize, client_ephemeral.begin());
  s.MixHash(client_ephemeral);
  Result<singleUseCHP> es = s.MixDH(server_priv, client_ephemeral);
  if (!es.ok()) return Refuse(*conn, kRefuseHandshake, Errorf("computing es: %w", es.error()));
  wireguard::Key client_pub;
  if (Error err =
          s.DecryptAndHash(*es, client_pub, initiation.subspan(kInitiationMachineKeyOffset, kKeySize + kTagSize))) {
    return Refuse(*conn, kRefuseHandshake, Errorf("decrypting machine key: %w", err));
  }
  // Until now client_pub is only a claim. This secret needs the client's private machine key, so
  // the empty payload's tag proves that the sender holds it.
  Result<singleUseCHP> ss = s.MixDH(server_priv, client_pub);
  if (!ss.ok()) return Refuse(*conn, kRefuseHandshake, Errorf("computing ss: %w", ss.error()));
  if (Error err = s.DecryptAndHash(*ss, {}, initiation.subspan(kInitiationPayloadTagOffset, kTagSize))) {
    return Refuse(*conn, kRefuseHandshake, Errorf("decrypting payload: %w", err));
  }

  // The length is 51 - 3 = 48: a 32-byte key and a 16-byte tag.
  uint8_t resp[kResponseSize] = {kMsgTypeResponse, 0, uint8_t(kResponseSize - kHeaderSize)};
  wireguard::Key ephemeral_priv = wireguard::NewPrivateKey();
  Wipe wipe_ephemeral{ephemeral_priv};
  const wireguard::Key ephemeral_pub = wireguard::PublicKeyOf(ephemeral_priv);
  std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), resp + kHeaderSize);
  s.MixHash(ephemeral_pub);
  if (Result<singleUseCHP> ee = s.MixDH(ephemeral_priv, client_ephemeral); !ee.ok()) {
    return Refuse(*conn, kRefuseHandshake, Errorf("computing ee: %w", ee.error()));
  }
  Result<singleUseCHP> se = s.MixDH(ephemeral_priv, client_pub);
  if (!se.ok()) return Refuse(*conn, kRefuseHandshake, Errorf("computing se: %w", se.error()));
  s.EncryptAndHash(*se, std::span(resp + kHeaderSize + kKeySize, kTagSize), {});

  auto split = s.Split(RecordCipher::Direction::kOpen, RecordCipher::Direction::kSeal);
  if (!split.ok()) {
    conn->Close();
    return Errorf("finalizing handshake: %w", split.error());
  }
  if (Result<size_t> w = conn->Write(std::span<const uint8_t>(resp, kResponseSize)); !w.ok()) {
    conn->Close();
    return Errorf("writing handshake response: %w", w.error());
  }
  // Split leaves the hash alone, so h() still gives the final handshake hash. The ciphers cross
  // over here: the second seals, the first opens.
  Handshake hs{version, key::MachinePublicFromRaw32(client_pub), s.h(),
               Codec{RecordEncoder(std::move(split->second)), RecordDecoder(std::move(split->first))}};
  return std::make_shared<Conn>(conn, std::move(hs));
}

}  // namespace halvern::controlbase
