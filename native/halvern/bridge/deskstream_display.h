// File: halvern/bridge/deskstream_display.h
//
// Which of the host's screens is streamed: a viewer's "ctl.display_select"
// restarts capture on another display for every viewer, and a watch looks
// at the display list every 2 s, announcing plugged and unplugged screens
// and falling back to the default display when the streamed one is gone.
// A restart that fails keeps the display captured before; when even that
// cannot be restarted, every session ends with a bye.
//
// Locks: displayMu serialises switches, the watch's fallback and the
// snapshot, and is held across a whole switch; the host mutex is taken
// only briefly inside it, never around a call into the capturer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_iface.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

class Bridge;

inline constexpr Duration kDeskDisplayWatchInterval = std::chrono::seconds(2);
inline constexpr Duration kDeskDisplayByeTimeout = std::chrono::seconds(2);

struct deskCtlDisplaySelect {
  std::string t;
  int64_t display = 0;
};
HV_WIRE_DECLARE(deskCtlDisplaySelect);

struct deskCtlDisplayChanged {
  std::string t = "ctl.display_changed";
  int64_t display = 0;
  int64_t width = 0, height = 0;
  int64_t hidWidth = 0, hidHeight = 0;  // left out when 0
  wire::List<deskDisplayInfo> displays;  // left out when empty
};
HV_WIRE_DECLARE(deskCtlDisplayChanged);

struct deskCtlDisplaysChanged {
  std::string t = "ctl.displays_changed";
  wire::List<deskDisplayInfo> displays;
  int64_t display = 0;
};
HV_WIRE_DECLARE(deskCtlDisplaysChanged);

// The capturer's displays; empty on any failure (a malformed list logged).
std::vector<deskDisplayInfo> listCapturerDisplays(Bridge& b, DeskCapturer& c);
// A viewer's request to stream another display.
void serveDeskDisplaySelect(Bridge& b, deskStreamHost& h, std::string_view line);
// Restarts capture on display n (0: the default) and announces it.
Error switchDeskDisplay(Bridge& b, deskStreamHost& h, int64_t n) HV_REQUIRES(h.displayMu);
// One look of the watch at the display list.
void deskDisplayReconcile(Bridge& b, deskStreamHost& h);

// What the display code reaches in the bridge.
class DeskDisplayBridge {
 public:
  static Error StartCapture(Bridge& b, deskStreamHost& h, DeskCapturer& c, const std::string& codec, int64_t display,
                            int64_t fps);
};

}  // namespace halvern::bridge
