// File: app/bridge/halvern/network_ops.h
//
// Beside the network operations of `Halvern` (network_ops.cc): finding this
// device's own record among the account's devices.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"

namespace velmora::bridge {

// A whole number in decimal, with an optional sign: the service's node ids.
bool isIntegerNumeral(std::string_view text);

// Among the devices that are not shared: the first with that ipv4 when ipv4
// is not empty; otherwise, or when none has it, the first whose
// corvheadNodeId or id is nodeId, when nodeId is an integer numeral.
std::optional<PeerInfo> findOwnedCurrentNode(const std::vector<PeerInfo>& devices, std::string_view ipv4,
                                             std::string_view nodeId);

}  // namespace velmora::bridge
