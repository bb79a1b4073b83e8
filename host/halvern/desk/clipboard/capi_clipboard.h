// File: host/halvern/desk/clipboard/capi_clipboard.h
//
// The bridge's C table for the desktop clipboard.
#pragma once

#include <memory>

#include "halvern/bridge/capi/halvern_desk.h"
#include "host/halvern/desk/clipboard/host_clipboard.h"

namespace velmora::desk {

// The table keeps clipboard alive until the bridge releases it.
HalvernDeskClipboard DeskClipboardTable(std::shared_ptr<HostClipboard> clipboard);

}  // namespace velmora::desk
