// File: disco/disco.h
//
// Discovery ("disco") messages that two nodes exchange directly, through a
// relay or through a peer relay to find, test and keep a path between them.
//
// Outer packet (one datagram or relay packet):
//   0  6   magic "QV" F0 9F 92 AC
//   6  32  the sender's disco public key
//   38 24  nonce, random per packet
//   62 ... NaCl secretbox (16-byte authenticator, then the sealed plaintext)
//          under the box key of the sender's and receiver's disco keys
// Plaintext: type (1), version (1), body. We always write version 0. All
// integers are big-endian; an address is 16 bytes (IPv4 in its mapped form,
// no zone) followed by a 2-byte port.
//
// The package does no I/O and keeps no state. Parse rejects only with
// "short message" and "unknown message type 0x%02x"; several types with a
// version other than 0 or an odd body parse to an empty message without
// error, as older and newer peers must not be cut off.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace halvern::disco {

inline constexpr std::string_view kMagic = "QV\xF0\x9F\x92\xAC";
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
// Magic and sender key.
inline constexpr size_t kHeaderLen = 6 + kKeyLen;
inline constexpr size_t kTxLen = 12;

using TxID = std::array<uint8_t, kTxLen>;

// A fresh transaction ID from the system's random source.
TxID NewTxID();

enum MessageType : uint8_t {
  kTypePing = 1,
  kTypePong = 2,
  kTypeCallMeMaybe = 3,
  kTypeBindUDPRelayEndpoint = 4,
  kTypeBindUDPRelayEndpointChallenge = 5,
  kTypeBindUDPRelayEndpointAnswer = 6,
  kTypeCallMeMaybeVia = 7,
  kTypeAllocateUDPRelayEndpointRequest = 8,
  kTypeAllocateUDPRelayEndpointResponse = 9,
};

struct Ping {
  disco::TxID TxID{};
  // The sender's node key; zero when absent.
  key::NodePublic NodeKey;
  // Extra zero bytes, for path MTU probing.
  int Padding = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  // Copied from the ping answered.
  disco::TxID TxID{};
  // Where the ping came from, as the answering node saw it.
  netip::AddrPort Src;
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct CallMeMaybe {
  std::vector<netip::AddrPort> MyNumber;
  friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

// The part shared by the three steps of binding to a peer-relay endpoint.
struct BindUDPRelayEndpointCommon {
  uint32_t VNI = 0;
  uint32_t Generation = 0;
  key::DiscoPublic RemoteKey;
  std::array<uint8_t, 32> Challenge{};
  friend bool operator==(const BindUDPRelayEndpointCommon&, const BindUDPRelayEndpointCommon&) = default;
};
struct BindUDPRelayEndpoint : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointChallenge : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointAnswer : BindUDPRelayEndpointCommon {};

struct UDPRelayEndpoint {
  key::DiscoPublic ServerDisco;
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint64_t LamportID = 0;
  uint32_t VNI = 0;
  Duration BindLifetime{0};
  Duration SteadyStateLifetime{0};
  std::vector<netip::AddrPort> AddrPorts;
  friend bool operator==(const UDPRelayEndpoint&, const UDPRelayEndpoint&) = default;
};
struct CallMeMaybeVia : UDPRelayEndpoint {};

struct AllocateUDPRelayEndpointRequest {
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint32_t Generation = 0;
  friend bool operator==(const AllocateUDPRelayEndpointRequest&, const AllocateUDPRelayEndpointRequest&) = default;
};

struct AllocateUDPRelayEndpointResponse {
  uint32_t Generation = 0;
  UDPRelayEndpoint Endpoint;
  friend bool operator==(const AllocateUDPRelayEndpointResponse&, const AllocateUDPRelayEndpointResponse&) = default;
};

using Message = std::variant<Ping, Pong, CallMeMaybe, BindUDPRelayEndpoint, BindUDPRelayEndpointChallenge,
                             BindUDPRelayEndpointAnswer, CallMeMaybeVia, AllocateUDPRelayEndpointRequest,
                             AllocateUDPRelayEndpointResponse>;

// Appends type, version 0 and body; never fails.
void AppendMarshal(std::vector<uint8_t>& out, const Message& m);
std::vector<uint8_t> Marshal(const Message& m);

// Reads one opened plaintext message.
Result<Message> Parse(std::span<const uint8_t> plaintext);

// At least the header's 38 bytes, starting with the magic.
bool LooksLikeDiscoWrapper(std::span<const uint8_t> packet);
// The sender's key; only for packets LooksLikeDiscoWrapper accepts.
key::DiscoPublic Source(std::span<const uint8_t> packet);

// The packet carrying `plaintext` from `sender`, sealed under `shared` (the
// box key of the sender's private and the receiver's public disco key) with
// a fresh random nonce.
std::vector<uint8_t> SealPacket(const key::DiscoPublic& sender, const key::DiscoShared& shared,
                                std::span<const uint8_t> plaintext);
// The plaintext of a disco packet; nullopt when it is not one, or does not
// open under `shared` (short, forged or sealed for someone else).
std::optional<std::vector<uint8_t>> OpenPacket(const key::DiscoShared& shared, std::span<const uint8_t> packet);

// The short log form: "ping tx=%x padding=%v", "pong tx=%x", "call-me-maybe", ...
std::string MessageSummary(const Message& m);

// One packet-capture record (little-endian): flags (1 when `src` is the
// relay's magic address), the relayed sender's node key, source port, source
// address length and bytes, plaintext length and bytes.
std::vector<uint8_t> ToPCAPFrame(const netip::AddrPort& src, const key::NodePublic& relay_node_src,
                                 std::span<const uint8_t> plaintext);

}  // namespace halvern::disco
