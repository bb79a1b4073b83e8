// File: types/apitype/apitype.h
//
// Records that the local API answers with.
#pragma once

#include <string>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "types/wire/codec.h"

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

}  // namespace halvern::apitype
