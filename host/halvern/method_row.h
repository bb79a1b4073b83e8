// File: host/halvern/method_row.h
//
// The shape of a "velmora/halvern" method that makes one engine call and
// replies with its text, and the success replies every method builds. The
// dispatcher's table (dispatch.h) and the desk's (methods_desk.h) are made
// of these rows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "host/channel/channel_host.h"
#include "host/halvern/embedded_qv_core.h"

namespace velmora::core {

enum class MethodLane { kDirect, kWindow, kTransfer };

// One engine call with its arguments read; answers the text to reply.
using EngineWork = std::function<std::string(EmbeddedQvCore&)>;

// A method that makes one engine call and replies with its text.
struct MethodRow {
  std::string_view name;
  MethodLane lane;
  EngineWork (*bind)(const channel::Value& args);
};

// Success replies. They are built in place, out of line: GCC 12 takes the
// move of a Value through MethodResult::Success, or an inlined copy, for a
// read of uninitialised memory.
channel::MethodResult NullReply();
channel::MethodResult ValueReply(channel::Value value);
channel::MethodResult TextReply(std::string text);

// The bridge's answer through call, or no_bridge when none can be had.
template <typename F>
EngineWork OnBridge(const char* no_bridge, F call) {
  return [no_bridge, call = std::move(call)](EmbeddedQvCore& core) {
    BridgeApi* b = core.EnsureBridge();
    return b != nullptr ? call(*b) : std::string(no_bridge);
  };
}

}  // namespace velmora::core
