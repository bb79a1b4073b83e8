/*
 * Gives the early Noise, key, QKA, DNS, device-attribute, token and C2N messages their JSON form.
 * As with the map records, a constexpr field table fixes keys, order and omission, and
 * HV_WIRE_DEFINE binds it to the type. Most request entries carry no flag and are written even at
 * zero, so a receiver finds the keys in place. HV_WIRE_FIELD takes the key from the member name,
 * so a rename alters the message; HV_WIRE_FIELD_AS spells the key out.
 */
#include "corvcfg/messages.h"

#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;
using wire::kOmitZero;

// The key starts in lower case, unlike the member, so it has to be given as a string.
constexpr auto kEarlyNoiseFields = wire::Fields(  //
    HV_WIRE_FIELD_AS(EarlyNoise, NodeKeyChallenge, "nodeKeyChallenge"));
HV_WIRE_DEFINE(EarlyNoise, kEarlyNoiseFields)

constexpr auto kOverTLSPublicKeyResponseFields = wire::Fields(  //
    HV_WIRE_FIELD_AS(OverTLSPublicKeyResponse, LegacyPublicKey, "legacyPublicKey"),  //
    HV_WIRE_FIELD_AS(OverTLSPublicKeyResponse, PublicKey, "publicKey"));
// Neither key has an omission flag, so the object has both of them even if one holds a zero key.
HV_WIRE_DEFINE(OverTLSPublicKeyResponse, kOverTLSPublicKeyResponseFields)

constexpr auto kQKABootstrapRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKABootstrapRequest, Version),  //
    HV_WIRE_FIELD(QKABootstrapRequest, NodeKey),  //
    HV_WIRE_FIELD(QKABootstrapRequest, Head));
HV_WIRE_DEFINE(QKABootstrapRequest, kQKABootstrapRequestFields)

constexpr auto kQKABootstrapResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(QKABootstrapResponse, GenesisAUM, kOmitEmpty),  //
    HV_WIRE_FIELD(QKABootstrapResponse, DisablementSecret, kOmitEmpty));
// Both members are dropped when empty, so a response with neither is just {}. A reader has to take
// a missing key as an empty value.
HV_WIRE_DEFINE(QKABootstrapResponse, kQKABootstrapResponseFields)

constexpr auto kQKADisableRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKADisableRequest, Version),  //
    HV_WIRE_FIELD(QKADisableRequest, NodeKey),  //
    HV_WIRE_FIELD(QKADisableRequest, Head),  //
    HV_WIRE_FIELD(QKADisableRequest, DisablementSecret));
// Here DisablementSecret has no flag and is written even when empty, while the bootstrap response
// above leaves it out in that case.
HV_WIRE_DEFINE(QKADisableRequest, kQKADisableRequestFields)

constexpr auto kQKADisableResponseFields = wire::Fields();
// An empty table is still a full definition: the record is written as {}, which is a valid JSON
// object and not null or nothing. Adding a member later takes a table entry here; without one the
// member would not be written.
HV_WIRE_DEFINE(QKADisableResponse, kQKADisableResponseFields)

constexpr auto kQKAInitBeginRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKAInitBeginRequest, Version),  //
    HV_WIRE_FIELD(QKAInitBeginRequest, NodeKey),  //
    HV_WIRE_FIELD(QKAInitBeginRequest, GenesisAUM));
HV_WIRE_DEFINE(QKAInitBeginRequest, kQKAInitBeginRequestFields)

constexpr auto kQKASignInfoFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASignInfo, NodeID),  //
    HV_WIRE_FIELD(QKASignInfo, NodePublic),  //
    HV_WIRE_FIELD(QKASignInfo, RotationPubkey));
// The key keeps the member's spelling, "RotationPubkey", with a small k.
HV_WIRE_DEFINE(QKASignInfo, kQKASignInfoFields)

constexpr auto kQKAInitBeginResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(QKAInitBeginResponse, NeedSignatures));
// Written without a flag, so the key is there even when no signatures are needed.
HV_WIRE_DEFINE(QKAInitBeginResponse, kQKAInitBeginResponseFields)

constexpr auto kQKAInitFinishRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKAInitFinishRequest, Version),  //
    HV_WIRE_FIELD(QKAInitFinishRequest, NodeKey),  //
    HV_WIRE_FIELD(QKAInitFinishRequest, Signatures),  //
    HV_WIRE_FIELD(QKAInitFinishRequest, SupportDisablement, kOmitEmpty));
// Signatures is written as an object from node ID to base64 bytes. IDs become text and are ordered
// as text, so 12 precedes 3. SupportDisablement is the one key left out when empty.
HV_WIRE_DEFINE(QKAInitFinishRequest, kQKAInitFinishRequestFields)

constexpr auto kQKAInitFinishResponseFields = wire::Fields();
HV_WIRE_DEFINE(QKAInitFinishResponse, kQKAInitFinishResponseFields)

constexpr auto kQKASignaturesUsingKeyRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASignaturesUsingKeyRequest, Version),  //
    HV_WIRE_FIELD(QKASignaturesUsingKeyRequest, NodeKey),  //
    HV_WIRE_FIELD(QKASignaturesUsingKeyRequest, KeyID));
// KeyID selects what is asked for; the matching response below carries a single Signatures key,
// also written without a flag.
HV_WIRE_DEFINE(QKASignaturesUsingKeyRequest, kQKASignaturesUsingKeyRequestFields)

constexpr auto kQKASignaturesUsingKeyResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASignaturesUsingKeyResponse, Signatures));
HV_WIRE_DEFINE(QKASignaturesUsingKeyResponse, kQKASignaturesUsingKeyResponseFields)

constexpr auto kQKASubmitSignatureRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASubmitSignatureRequest, Version),  //
    HV_WIRE_FIELD(QKASubmitSignatureRequest, NodeKey),  //
    HV_WIRE_FIELD(QKASubmitSignatureRequest, Signature));
HV_WIRE_DEFINE(QKASubmitSignatureRequest, kQKASubmitSignatureRequestFields)

constexpr auto kQKASubmitSignatureResponseFields = wire::Fields();
HV_WIRE_DEFINE(QKASubmitSignatureResponse, kQKASubmitSignatureResponseFields)

constexpr auto kQKASyncOfferRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASyncOfferRequest, Version),  //
    HV_WIRE_FIELD(QKASyncOfferRequest, NodeKey),  //
    HV_WIRE_FIELD(QKASyncOfferRequest, Head),  //
    HV_WIRE_FIELD(QKASyncOfferRequest, Ancestors));
// Head and Ancestors occur under the same keys in the response, so both sides describe their state
// in the same shape.
HV_WIRE_DEFINE(QKASyncOfferRequest, kQKASyncOfferRequestFields)

constexpr auto kQKASyncOfferResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASyncOfferResponse, Head),  //
    HV_WIRE_FIELD(QKASyncOfferResponse, Ancestors),  //
    HV_WIRE_FIELD(QKASyncOfferResponse, MissingAUMs));
// MissingAUMs uses the same key here and in the send request below. It has no flag in either, so
// having nothing missing still produces the key.
HV_WIRE_DEFINE(QKASyncOfferResponse, kQKASyncOfferResponseFields)

constexpr auto kQKASyncSendRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASyncSendRequest, Version),  //
    HV_WIRE_FIELD(QKASyncSendRequest, NodeKey),  //
    HV_WIRE_FIELD(QKASyncSendRequest, Head),  //
    HV_WIRE_FIELD(QKASyncSendRequest, MissingAUMs),  //
    HV_WIRE_FIELD(QKASyncSendRequest, Interactive));
// Interactive is written even when false, so the receiver gets an explicit answer rather than a
// missing key.
HV_WIRE_DEFINE(QKASyncSendRequest, kQKASyncSendRequestFields)

constexpr auto kQKASyncSendResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(QKASyncSendResponse, Head));
HV_WIRE_DEFINE(QKASyncSendResponse, kQKASyncSendResponseFields)

constexpr auto kSetDNSRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(SetDNSRequest, Version),  //
    HV_WIRE_FIELD(SetDNSRequest, NodeKey),  //
    HV_WIRE_FIELD(SetDNSRequest, Name),  //
    HV_WIRE_FIELD(SetDNSRequest, Type),  //
    HV_WIRE_FIELD(SetDNSRequest, Value));
// Name, Type and Value are written even when empty; an empty Value reaches the receiver as such
// and not as a missing key.
HV_WIRE_DEFINE(SetDNSRequest, kSetDNSRequestFields)

constexpr auto kSetDNSResponseFields = wire::Fields();
HV_WIRE_DEFINE(SetDNSResponse, kSetDNSResponseFields)

constexpr auto kSetDeviceAttributesRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(SetDeviceAttributesRequest, Version),  //
    HV_WIRE_FIELD(SetDeviceAttributesRequest, NodeKey),  //
    HV_WIRE_FIELD(SetDeviceAttributesRequest, Update));
// The values in Update are raw JSON of any shape. With {"a":null,"b":{"x":1}} the entry for a is
// kept as null, so it differs from leaving a out.
HV_WIRE_DEFINE(SetDeviceAttributesRequest, kSetDeviceAttributesRequestFields)

constexpr auto kTokenRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(TokenRequest, CapVersion),  //
    HV_WIRE_FIELD(TokenRequest, NodeKey),  //
    HV_WIRE_FIELD(TokenRequest, Audience));
// The version key is "CapVersion" here, not "Version" as in the other requests of this group that
// send one.
HV_WIRE_DEFINE(TokenRequest, kTokenRequestFields)

constexpr auto kQueryFeatureRequestFields = wire::Fields(  //
    HV_WIRE_FIELD(QueryFeatureRequest, Feature, kOmitZero),  //
    HV_WIRE_FIELD(QueryFeatureRequest, NodeKey, kOmitZero));
// NodeKey is optional here, unlike in the requests above: with no feature and a zero key the
// request is {}.
HV_WIRE_DEFINE(QueryFeatureRequest, kQueryFeatureRequestFields)

constexpr auto kWebClientAuthResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(WebClientAuthResponse, ID, kOmitZero),  //
    HV_WIRE_FIELD(WebClientAuthResponse, URL, kOmitZero),  //
    HV_WIRE_FIELD(WebClientAuthResponse, Complete, kOmitZero));
// Members are omitted at zero, so an empty ID, URL "u" and Complete true give
// {"URL":"u","Complete":true}. An unfinished login has no Complete key at all.
HV_WIRE_DEFINE(WebClientAuthResponse, kWebClientAuthResponseFields)

constexpr auto kC2NDebugNetmapRequestFields = wire::Fields(  //
    HV_WIRE_FIELD_AS(C2NDebugNetmapRequest, Candidate, "candidate", kOmitZero),  //
    HV_WIRE_FIELD_AS(C2NDebugNetmapRequest, OmitFields, "omitFields", kOmitZero));
// kOmitZero rather than kOmitEmpty matters for OmitFields: an absent list leaves no key, while a
// present empty one is written as [].
HV_WIRE_DEFINE(C2NDebugNetmapRequest, kC2NDebugNetmapRequestFields)

constexpr auto kC2NDebugNetmapResponseFields = wire::Fields(  //
    HV_WIRE_FIELD_AS(C2NDebugNetmapResponse, Current, "current"),  //
    HV_WIRE_FIELD_AS(C2NDebugNetmapResponse, Candidate, "candidate", kOmitZero));
// Current is written even when unset, as null, so a reader can rely on that key; Candidate is
// present just when it holds something.
HV_WIRE_DEFINE(C2NDebugNetmapResponse, kC2NDebugNetmapResponseFields)

constexpr auto kC2NTLSCertInfoFields = wire::Fields(  //
    HV_WIRE_FIELD(C2NTLSCertInfo, Valid, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NTLSCertInfo, Error, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NTLSCertInfo, Missing, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NTLSCertInfo, Expired, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NTLSCertInfo, NotBefore, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NTLSCertInfo, NotAfter, kOmitEmpty));
// False and empty members are dropped, so a certificate that is not valid has no Valid key; a
// missing key has to be read as false.
HV_WIRE_DEFINE(C2NTLSCertInfo, kC2NTLSCertInfoFields)

constexpr auto kC2NVIPServicesResponseFields = wire::Fields(  //
    HV_WIRE_FIELD(C2NVIPServicesResponse, VIPServices, kOmitEmpty),  //
    HV_WIRE_FIELD(C2NVIPServicesResponse, ServicesHash));
// ServicesHash is written even when empty, while an empty VIPServices is dropped, so a default
// response is {"ServicesHash":""}.
HV_WIRE_DEFINE(C2NVIPServicesResponse, kC2NVIPServicesResponseFields)

}  // namespace halvern::corvcfg
