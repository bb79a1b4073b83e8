// File: control/controlclient/register.h
//
// Pieces of registration that stand apart from `Direct`: the login flags,
// the rate-limit error that registration and map requests share, the body
// codec of coordination requests, and the seam through which registration
// reaches the network lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "net/httpclient/message.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {

// A bit set.
using LoginFlags = uint32_t;
inline constexpr LoginFlags LoginDefault = 0;
// Force a new node key and a user login.
inline constexpr LoginFlags LoginInteractive = 2;
// Ask for an ephemeral node.
inline constexpr LoginFlags LoginEphemeral = 4;

// A request the server refused for now; the automatic client waits
// retryAfter before the next attempt. Find it with As<rateLimitError>.
class rateLimitError final : public ErrorImpl {
 public:
  rateLimitError(std::string msg, Duration retry_after) : msg(std::move(msg)), retryAfter(retry_after) {}
  // "rate limited: %s (retry after %v)"
  std::string Message() const override;

  std::string msg;  // the refusal's trimmed body
  Duration retryAfter{};
};

// A "Retry-After" value: whole seconds, or an HTTP date (any of the three
// forms) taken relative to now. Zero when it reads as neither.
Duration parseRetryAfter(std::string_view value, Time now);

// Reads and closes the refusal's body (up to 1 MiB) and takes its wait from
// "Retry-After"; a wait of zero or less, or above one hour, becomes 5 s plus
// a random part below 5 s.
rateLimitError parseRateLimitError(httpclient::Response& res, Time now);

// Bodies are read up to this many bytes.
inline constexpr size_t kMaxResponseBytes = 1 << 20;

namespace internal {
void dumpMapRequest(std::string_view json);
}  // namespace internal

// The JSON bytes of v. A MapRequest is also written to the standard log
// while QV_DEBUG_MAP is on.
template <typename T>
Result<std::string> encode(const T& v) {
  HV_ASSIGN_OR_RETURN(std::string json, wire::Marshal(v));
  if constexpr (std::is_same_v<T, corvcfg::MapRequest>) internal::dumpMapRequest(json);
  return json;
}

// Reads res's body (at most kMaxResponseBytes; a longer one fails), closes
// it and decodes the JSON into *v. For status 200 responses.
template <typename T>
Error decode(httpclient::Response& res, T* v) {
  HV_ASSIGN_OR_RETURN(std::string body, httpclient::ReadAll(*res.body, kMaxResponseBytes));
  return wire::Unmarshal(body, v);
}

// A pre-auth key as registration sends it, split from the network-lock
// credential it may carry. `priv` is secret: never logged, wiped when done.
struct DecodedAuthKey {
  DecodedAuthKey() = default;
  DecodedAuthKey(DecodedAuthKey&&) = default;
  DecodedAuthKey& operator=(DecodedAuthKey&&) = default;
  ~DecodedAuthKey();

  std::string authkey;
  bool wrapped = false;
  // Holds the credential separator but does not decode: its tail may be a
  // private key, so it is sent nowhere.
  bool malformed = false;
  wire::Bytes sig;
  std::vector<uint8_t> priv;
};

// What registration needs of the network lock; the default is the network
// lock itself, tests put their own in its place.
struct NetworkLockSeam {
  std::function<DecodedAuthKey(std::string_view authkey, const logger::Logf& logf)> DecodeWrappedAuthkey;
  // Signs the new node key with a wrapped key's credential.
  std::function<Result<wire::Bytes>(const std::vector<uint8_t>& priv, const wire::Bytes& sig,
                                    const key::NodePublic& node)>
      SignByCredential;
  // Re-signs an old node-key signature for the new node key; empty: none.
  std::function<Result<wire::Bytes>(const key::NLPrivate& nl, const key::NodePublic& node,
                                    const wire::Bytes& old_sig)>
      ResignNKS;
};

// Process-wide; every member of s must be set. Returns the seam it replaced.
NetworkLockSeam SetNetworkLockSeam(NetworkLockSeam s);
NetworkLockSeam networkLockSeam();
NetworkLockSeam defaultNetworkLockSeam();

}  // namespace halvern::controlclient
