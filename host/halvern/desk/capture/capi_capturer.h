// File: host/halvern/desk/capture/capi_capturer.h
//
// The bridge's C table for a screen capturer, over a shared `DeskCapturer`:
// the table holds one reference until the bridge releases it. The
// capturer offers no intra refresh, so that slot stays empty.
#pragma once

#include <memory>

#include "halvern/bridge/capi/halvern.h"
#include "host/halvern/desk/capture/desk_capturer.h"

namespace velmora::desk {

HalvernDeskCapturer MakeCapturerTable(std::shared_ptr<DeskCapturer> capturer);

}  // namespace velmora::desk
