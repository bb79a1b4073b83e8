// File: host/halvern/desk/clipboard/host_clipboard.h
//
// `HostClipboard`: the desktop clipboard as the bridge's clipboard sync
// sees it, whichever way the desktop is reached. The change token rises
// whenever the clipboard changes and, for the host's own writes, before
// the setter returns, so the bridge never takes what it wrote for a change
// to send back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::desk {

class HostClipboard {
 public:
  virtual ~HostClipboard() = default;
  virtual int64_t ChangeToken() = 0;
  // PNG bytes of the clipboard's image; empty when there is none or it cannot be had now.
  virtual std::vector<uint8_t> ReadImage() = 0;
  // Plain text; empty when there is none or it cannot be had now.
  virtual std::string ReadText() = 0;
  // "invalid image data" unless png is a PNG or JPEG we take; nothing changes then.
  virtual halvern::Error SetImage(std::span<const uint8_t> png) = 0;
  virtual halvern::Error SetText(std::string_view text) = 0;
};

}  // namespace velmora::desk
