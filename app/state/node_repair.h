// File: app/state/node_repair.h
//
// The tests behind moving this device's registration to the signed-in
// account (TunnelController's node repair, node_repair.cc).
#pragma once

#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"

namespace velmora::state {

// A peer that carries this device's own node id under other addresses is a
// second, stale registration of it. False without a node id.
bool hasConflictingSelfRegistration(const std::vector<bridge::PeerInfo>& peers, const bridge::SelfStatus& self);

// The engine's name for a guest owner: "u", digits, "-guest" (case-sensitive).
bool isGuestOwnerName(std::string_view userName);

}  // namespace velmora::state
