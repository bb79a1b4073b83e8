// File: host/halvern/desk/render/capi_sink.h
//
// The bridge's C table for the viewer's stream sink.
#pragma once

#include <memory>

#include "halvern/bridge/capi/halvern_desk.h"
#include "host/halvern/desk/render/stream_sink.h"

namespace velmora::desk {

// The table keeps the sink alive until the bridge releases it.
HalvernDeskStreamSink DeskStreamSinkTable(std::shared_ptr<DeskStreamSink> sink);

}  // namespace velmora::desk
