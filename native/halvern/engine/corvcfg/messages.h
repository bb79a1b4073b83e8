// File: corvcfg/messages.h
//
// Request and answer records of the protocol's smaller operations: the
// Noise handshake's early message, the server's public keys, network lock,
// DNS records, device attributes, tokens, feature queries, the web client's
// authentication and control-to-node requests. Version fields carry
// ProtocolCapabilityVersion when sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "types/key/chal.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

// The quoted text beside a member is its spelling in the JSON. It differs from the C++ name in
// case, so both have to be kept in step when either changes.
struct EarlyNoise {
  key::ChallengePublic NodeKeyChallenge;  // "nodeKeyChallenge"
};
HV_WIRE_DECLARE(EarlyNoise);

// The server's machine keys.
struct OverTLSPublicKeyResponse {
  key::MachinePublic LegacyPublicKey;  // "legacyPublicKey"
  key::MachinePublic PublicKey;        // "publicKey"
};
HV_WIRE_DECLARE(OverTLSPublicKeyResponse);

struct QKABootstrapRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  // Carried as text, whereas an AUM itself travels as wire::Bytes.
  std::string Head;
};
HV_WIRE_DECLARE(QKABootstrapRequest);

struct QKABootstrapResponse {
  // In JSON wire::Bytes is base64 text: the three bytes 0, 1, 2 are written as "AAEC".
  wire::Bytes GenesisAUM;
  wire::Bytes DisablementSecret;
};
HV_WIRE_DECLARE(QKABootstrapResponse);

struct QKADisableRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  std::string Head;
  wire::Bytes DisablementSecret;
};
HV_WIRE_DECLARE(QKADisableRequest);

struct QKADisableResponse {};
HV_WIRE_DECLARE(QKADisableResponse);

struct QKAInitBeginRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  wire::Bytes GenesisAUM;
};
HV_WIRE_DECLARE(QKAInitBeginRequest);

struct QKASignInfo {
  // The type is qualified because the member takes the same name; inside this struct a bare NodeID
  // then means the member.
  corvcfg::NodeID NodeID;
  key::NodePublic NodePublic;
  wire::Bytes RotationPubkey;
};
HV_WIRE_DECLARE(QKASignInfo);

struct QKAInitBeginResponse {
  // A default-constructed wire::List is absent, which is a different state from present and empty.
  // Test it before dereferencing.
  wire::List<QKASignInfo> NeedSignatures;
};
HV_WIRE_DECLARE(QKAInitBeginResponse);

struct QKAInitFinishRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  // Keyed by node, so a request holds at most one signature for a given NodeID.
  wire::Map<NodeID, wire::Bytes> Signatures;
  wire::Bytes SupportDisablement;
};
HV_WIRE_DECLARE(QKAInitFinishRequest);

struct QKAInitFinishResponse {};
HV_WIRE_DECLARE(QKAInitFinishResponse);

struct QKASignaturesUsingKeyRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  wire::Bytes KeyID;
};
HV_WIRE_DECLARE(QKASignaturesUsingKeyRequest);

struct QKASignaturesUsingKeyResponse {
  // Byte strings inside a list: each element is its own base64 string.
  wire::List<wire::Bytes> Signatures;
};
HV_WIRE_DECLARE(QKASignaturesUsingKeyResponse);

struct QKASubmitSignatureRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  wire::Bytes Signature;
};
HV_WIRE_DECLARE(QKASubmitSignatureRequest);

struct QKASubmitSignatureResponse {};
HV_WIRE_DECLARE(QKASubmitSignatureResponse);

struct QKASyncOfferRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  std::string Head;
  // Ancestors use the same text form as Head, and the list keeps their order.
  wire::List<std::string> Ancestors;
};
HV_WIRE_DECLARE(QKASyncOfferRequest);

struct QKASyncOfferResponse {
  std::string Head;
  wire::List<std::string> Ancestors;
  // AUMs the answering side hands back. QKASyncSendRequest has a member of the same type, which
  // carries AUMs in the other direction.
  wire::List<wire::Bytes> MissingAUMs;
};
HV_WIRE_DECLARE(QKASyncOfferResponse);

struct QKASyncSendRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  std::string Head;
  wire::List<wire::Bytes> MissingAUMs;
  // Initialised here because a plain bool in a default-initialised struct would otherwise hold an
  // indeterminate value.
  bool Interactive = false;
};
HV_WIRE_DECLARE(QKASyncSendRequest);

struct QKASyncSendResponse {
  std::string Head;
};
HV_WIRE_DECLARE(QKASyncSendResponse);

struct SetDNSRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  std::string Name;
  std::string Type;
  std::string Value;
};
HV_WIRE_DECLARE(SetDNSRequest);

struct SetDNSResponse {};
HV_WIRE_DECLARE(SetDNSResponse);

// Device attributes to set, each an arbitrary JSON value.
using AttrUpdate = std::map<std::string, RawMessage>;

struct SetDeviceAttributesRequest {
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  // Nullable keeps an absent update apart from a present, empty map. The std::map beneath holds
  // one value per attribute name and iterates in name order.
  wire::Nullable<AttrUpdate> Update;
};
HV_WIRE_DECLARE(SetDeviceAttributesRequest);

struct TokenRequest {
  // Same type as Version in the neighbouring requests, but under another member name.
  CapabilityVersion CapVersion;
  key::NodePublic NodeKey;
  std::string Audience;
};
HV_WIRE_DECLARE(TokenRequest);

struct QueryFeatureRequest {
  // This request has no capability version, so a receiver cannot learn the sender's version from
  // the record alone.
  std::string Feature;
  key::NodePublic NodeKey;
};
HV_WIRE_DECLARE(QueryFeatureRequest);

struct WebClientAuthResponse {
  std::string ID;
  std::string URL;
  bool Complete = false;
};
HV_WIRE_DECLARE(WebClientAuthResponse);

struct C2NDebugNetmapRequest {
  // Optional: an absent reference means no candidate was given, so check it before use.
  wire::Ref<MapResponse> Candidate;        // "candidate"
  wire::List<std::string> OmitFields;      // "omitFields"
};
HV_WIRE_DECLARE(C2NDebugNetmapRequest);

struct C2NDebugNetmapResponse {
  // Raw JSON on both sides of the answer, unlike the request's Candidate, which is decoded into a
  // MapResponse.
  RawMessage Current;    // "current"
  RawMessage Candidate;  // "candidate"
};
HV_WIRE_DECLARE(C2NDebugNetmapResponse);

struct C2NTLSCertInfo {
  bool Valid = false;
  std::string Error;
  bool Missing = false;
  bool Expired = false;
  // Both validity bounds are plain strings, not Time. Decoding does not check them, and a caller
  // has to parse them before comparing.
  std::string NotBefore;
  std::string NotAfter;
};
HV_WIRE_DECLARE(C2NTLSCertInfo);

struct C2NVIPServicesResponse {
  // Absence can occur at two levels: the list itself may be absent, and an element may be an empty
  // reference.
  wire::List<wire::Ref<VIPService>> VIPServices;
  std::string ServicesHash;
};
HV_WIRE_DECLARE(C2NVIPServicesResponse);

namespace internal {
// Carries no per-object data. As a template argument it makes ClientAuditAction a type distinct
// from a wire::Text with another tag.
struct ClientAuditActionTag {
  static constexpr std::string_view kTypeName = "corvcfg.ClientAuditAction";
};
}  // namespace internal

// The name of an audit action.
using ClientAuditAction = wire::Text<internal::ClientAuditActionTag>;

}  // namespace halvern::corvcfg
