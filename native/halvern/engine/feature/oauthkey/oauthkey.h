// File: feature/oauthkey/oauthkey.h
//
// The "oauthkey" feature: an auth key given as an OAuth client secret of the
// coordination service's public API (prefix, then optionally "?" and
// attributes) is exchanged at start for a freshly created auth key. Any
// other text is used as it is.
//
// The secret is sent only in the token request's body, and only to an https
// API (or one on a loopback address); neither it nor the created key is
// logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"

namespace halvern::oauthkey {

// The service's client-secret prefix (13 characters).
std::string_view ClientSecretPrefix();

// Registers the feature and sets feature::HookResolveAuthKey; nothing when
// the feature is disabled. Call once, during start-up.
void Init();

Result<std::string> resolveAuthKey(const Context& ctx, const std::string& keyOrSecret,
                                   const std::vector<std::string>& tags);

struct attributes {
  std::string clientSecret;
  bool ephemeral = true;
  bool preauthorized = false;
  std::string baseURL;
};
Result<attributes> parseOptionalAttributes(std::string_view keyOrSecret);

// Go's url.ParseQuery: name to values, in order of appearance.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query);

}  // namespace halvern::oauthkey
