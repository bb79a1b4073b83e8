// File: host/halvern/methods_desk.h
//
// The remote-desktop methods of "velmora/halvern": the desk's table of rows
// that make one engine call each, and the methods that are more than that
// (the window's own engine and texture registry, the local clipboard's
// image, frame grabs and the permission to post input events).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/halvern/accessibility.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/halvern_plugin.h"
#include "host/halvern/method_row.h"

namespace velmora::core {

// The desk's rows of one engine call each (dispatch.h looks names up in
// these and its own).
std::span<const MethodRow> DeskMethodTable();

struct DeskMethodContext {
  const std::shared_ptr<EmbeddedQvCore>& core;
  channel::Lanes& lanes;
  int64_t window;                          // the lane of the calling window
  std::shared_ptr<HalvernPlugin> plugin;   // null once the window has gone
  const std::function<AccessibilityRequest()>& accessibility;
};

// Serves call when it is one of these methods; false for any other name.
bool HandleDeskMethod(const DeskMethodContext& ctx, const channel::MethodCall& call, const channel::Reply& reply);

}  // namespace velmora::core
