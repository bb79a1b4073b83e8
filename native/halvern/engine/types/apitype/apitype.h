// File: types/apitype/apitype.h
//
// Records that the local API answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "types/wire/codec.h"
#include "util/ctxkey/ctxkey.h"

namespace halvern::apitype {

// The owner of an address or node key.
struct WhoIsResponse {
  wire::Ref<corvcfg::Node> Node;
  wire::Ref<corvcfg::UserProfile> UserProfile;
  // Capabilities granted to the node; null when not computed.
  wire::Nullable<corvcfg::PeerCapMap> CapMap;
};
HV_WIRE_DECLARE(WhoIsResponse);

struct ReloadConfigResponse {
  bool Reloaded = false;
  // Empty when reloading did not fail.
  std::string Err;
};
HV_WIRE_DECLARE(ReloadConfigResponse);

// A received file waiting to be read, as listed by the local API.
struct WaitingFile {
  std::string Name;
  int64_t Size = 0;
  // Left out when empty.
  corvcfg::StableNodeID SenderID;
};
HV_WIRE_DECLARE(WaitingFile);

// A peer that can take files, and where its peer API listens.
struct FileTarget {
  wire::Ref<corvcfg::Node> Node;
  std::string PeerAPIURL;
};
HV_WIRE_DECLARE(FileTarget);

// The header that carries a request's reason to the local API, base64
// encoded.
inline constexpr std::string_view RequestReasonHeader = "X-Corvane-Reason";
// Why a local API request is made; the local API client sends a non-empty
// value in RequestReasonHeader. Default: "".
extern const ctxkey::Key<std::string> RequestReasonKey;

}  // namespace halvern::apitype
