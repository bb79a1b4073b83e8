/*
 * Ties the registration records to their JSON form and converts signature types to and from text.
 * Each record has a constant table of its fields, and the define macro after it attaches that
 * table to the record type declared in the header. Table entries carry the rule for leaving a
 * field out, so a flag changed here changes the bytes that are sent.
 */
#include "corvcfg/register.h"

#include "base/sprintf.h"
#include "corvcfg/enum_text.h"
#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;
using wire::kOmitZero;

namespace {
// The position is the numeric value of the type, so the order must match the constants in the
// header: 2 is "signature-v1".
constexpr std::string_view kSignatureTypeNames[] = {"signature-none", "signature-unknown", "signature-v1",
                                                    "signature-v2"};
}  // namespace

std::string SignatureType::String() const { return EnumText(v_, kSignatureTypeNames, "signature-unknown"); }

// The old value is always overwritten. "signature-v2" gives 3, and unreadable text gives 1 instead
// of an error.
Error SignatureType::UnmarshalText(std::string_view text) {
  v_ = ParseEnumText(text, kSignatureTypeNames, "signature-unknown", 1);
  return Error();
}

// These fields need explicit JSON names because the members are spelled differently. The access
// token has no omit flag, so it is written even when empty.
constexpr auto kOauth2TokenFields = wire::Fields(                                //
    HV_WIRE_FIELD_AS(Oauth2Token, AccessToken, "access_token"),                  //
    HV_WIRE_FIELD_AS(Oauth2Token, TokenType, "token_type", kOmitEmpty),          //
    HV_WIRE_FIELD_AS(Oauth2Token, RefreshToken, "refresh_token", kOmitEmpty),    //
    HV_WIRE_FIELD_AS(Oauth2Token, Expiry, "expiry", kOmitZero));
HV_WIRE_DEFINE(Oauth2Token, kOauth2TokenFields)

constexpr auto kRegisterResponseAuthFields = wire::Fields(        //
    HV_WIRE_FIELD(RegisterResponseAuth, Oauth2Token, kOmitEmpty), //
    HV_WIRE_FIELD(RegisterResponseAuth, AuthKey, kOmitEmpty));
HV_WIRE_DEFINE(RegisterResponseAuth, kRegisterResponseAuthFields)

constexpr auto kRegisterRequestFields = wire::Fields(             //
    HV_WIRE_FIELD(RegisterRequest, Version),                      //
    HV_WIRE_FIELD(RegisterRequest, NodeKey),                      //
    HV_WIRE_FIELD(RegisterRequest, OldNodeKey),                   //
    HV_WIRE_FIELD(RegisterRequest, NLKey),                        //
    HV_WIRE_FIELD(RegisterRequest, Auth, kOmitEmpty),             //
    HV_WIRE_FIELD(RegisterRequest, Expiry),                       //
    HV_WIRE_FIELD(RegisterRequest, Followup),                     //
    HV_WIRE_FIELD(RegisterRequest, Hostinfo),                     //
    HV_WIRE_FIELD(RegisterRequest, Ephemeral, kOmitEmpty),        //
    HV_WIRE_FIELD(RegisterRequest, NodeKeySignature),             //
    HV_WIRE_FIELD(RegisterRequest, SignatureType, kOmitEmpty),    //
    HV_WIRE_FIELD(RegisterRequest, Timestamp, kOmitEmpty),        //
    HV_WIRE_FIELD(RegisterRequest, DeviceCert, kOmitEmpty),       //
    HV_WIRE_FIELD(RegisterRequest, Signature, kOmitEmpty),        //
    HV_WIRE_FIELD(RegisterRequest, Corvnet, kOmitEmpty));
// SignatureType is dropped when it is 0, which WireIsEmpty in the header decides; that is also the
// default of a fresh request. OldNodeKey and Followup have no flag and are written even when
// unset.
HV_WIRE_DEFINE(RegisterRequest, kRegisterRequestFields)

constexpr auto kRegisterResponseFields = wire::Fields(            //
    HV_WIRE_FIELD(RegisterResponse, User),                        //
    HV_WIRE_FIELD(RegisterResponse, Login),                       //
    HV_WIRE_FIELD(RegisterResponse, NodeKeyExpired),              //
    HV_WIRE_FIELD(RegisterResponse, MachineAuthorized),           //
    HV_WIRE_FIELD(RegisterResponse, AuthURL),                     //
    HV_WIRE_FIELD(RegisterResponse, NodeKeySignature),            //
    HV_WIRE_FIELD(RegisterResponse, Error));
// No field may be omitted, so a successful answer still carries an empty Error.
HV_WIRE_DEFINE(RegisterResponse, kRegisterResponseFields)

}  // namespace halvern::corvcfg
