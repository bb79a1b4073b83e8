// File: corvcfg/register.h
//
// Registration: the request that registers, rotates or logs out a node key,
// the credentials it may carry, and the server's answer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

// How a registration request is signed. JSON: its text.
class SignatureType {
 public:
  static constexpr std::string_view kTypeName = "corvcfg.SignatureType";

  constexpr SignatureType() = default;
  constexpr SignatureType(int v) : v_(v) {}  // NOLINT(implicit)
  constexpr int value() const { return v_; }

  // "signature-none", "signature-unknown", "signature-v1", "signature-v2";
  // "signature-unknown(%d)" for other values.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  // The texts of String; any text it cannot read gives 1 (unknown). Never
  // fails.
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(SignatureType, SignatureType) = default;

 private:
  int v_ = 0;
};

inline constexpr SignatureType SignatureNone{0};
inline constexpr SignatureType SignatureUnknown{1};
inline constexpr SignatureType SignatureV1{2};
inline constexpr SignatureType SignatureV2{3};

inline bool WireIsEmpty(SignatureType t) { return t.value() == 0; }
inline bool WireIsZero(SignatureType t) { return t.value() == 0; }

struct Oauth2Token {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  std::string RefreshToken;  // "refresh_token"
  Time Expiry;               // "expiry"
};
HV_WIRE_DECLARE(Oauth2Token);

// Credentials of a registration: an OAuth token or an auth key.
struct RegisterResponseAuth {
  wire::Ref<corvcfg::Oauth2Token> Oauth2Token;
  std::string AuthKey;
};
HV_WIRE_DECLARE(RegisterResponseAuth);

struct RegisterRequest {
  // ProtocolCapabilityVersion when sent.
  CapabilityVersion Version;
  key::NodePublic NodeKey;
  // The key being replaced; zero when none.
  key::NodePublic OldNodeKey;
  key::NLPublic NLKey;
  wire::Ref<RegisterResponseAuth> Auth;
  // Requested expiry of the node key.
  Time Expiry;
  // The AuthURL of an earlier answer that this request follows up.
  std::string Followup;
  wire::Ref<corvcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  // A marshalled network-lock signature over NodeKey.
  wire::Bytes NodeKeySignature;
  corvcfg::SignatureType SignatureType;
  wire::Ref<Time> Timestamp;
  wire::Bytes DeviceCert;
  wire::Bytes Signature;
  std::string Corvnet;
};
HV_WIRE_DECLARE(RegisterRequest);

struct RegisterResponse {
  corvcfg::User User;
  corvcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  // Where the user must go to authenticate; empty when not needed.
  std::string AuthURL;
  wire::Bytes NodeKeySignature;
  // The server's error; empty on success.
  std::string Error;
};
HV_WIRE_DECLARE(RegisterResponse);

}  // namespace halvern::corvcfg
