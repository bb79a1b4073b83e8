// File: host/halvern/c_bridge.h
//
// The bridge library over the engine framework's C interface (halvern.h).
#pragma once

#include <memory>

#include "host/halvern/bridge_api.h"

namespace velmora::core {

std::unique_ptr<BridgeLibrary> NewCBridgeLibrary();

}  // namespace velmora::core
