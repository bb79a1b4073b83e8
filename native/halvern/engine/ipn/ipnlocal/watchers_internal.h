// Shared by the backend's sources: the notification targets (the watch
// sessions are notification_bus.h's) and the exit node choice in prefs.
#pragma once

#include "corvcfg/ids.h"
#include "ipn/ipnlocal/notification_bus.h"
#include "ipn/prefs.h"

namespace halvern::ipnlocal {

// The exit node ID that asks for automatic selection before a peer is chosen.
const corvcfg::StableNodeID& unresolvedAutoExitNode();
// Makes id the exit node, by ID only (any exit node address is dropped); true
// when p changed.
bool setExitNodeByID(ipn::Prefs& p, const corvcfg::StableNodeID& id);

}  // namespace halvern::ipnlocal
