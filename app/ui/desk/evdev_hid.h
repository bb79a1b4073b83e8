// File: app/ui/desk/evdev_hid.h
//
// Physical keys of the local keyboard as the host expects them: the USB HID
// usage of a Linux evdev key code, and the lock lights the local keyboard
// shows. X11 reports a key's evdev code plus 8 as its native scan code.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::desk {

// The keyboard-page usage id (low 16 bits) of an evdev key code; none for
// a code the table does not know.
std::optional<uint32_t> hidUsageForEvdev(uint32_t evdevCode);

// The full usage (page 7 in the upper bits) of an X11 native scan code.
std::optional<uint32_t> hidUsageForX11ScanCode(uint32_t nativeScanCode);

struct LocalLocks {
  bool num = false;
  bool scroll = false;
};
// The "Num Lock" and "Scroll Lock" indicators of the X server's keyboard;
// both off without an X server (offscreen) or when it cannot be asked.
LocalLocks readLocalLocks();

}  // namespace velmora::desk
