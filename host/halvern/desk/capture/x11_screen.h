// File: host/halvern/desk/capture/x11_screen.h
//
// The X11 `Screen`: RandR 1.5 monitors as displays, MIT-SHM grabs into a
// small pool of segments, DAMAGE on the root window for the changed areas,
// XFixes for the pointer's shape. One connection per object, for the
// thread that opened it.
#pragma once

#include <memory>

#include "base/result.h"
#include "host/halvern/desk/capture/screen.h"

namespace velmora::desk {

// Connects to $DISPLAY; an unopenable display is code 1 with xcb's reason.
halvern::Result<std::unique_ptr<Screen>> OpenX11Screen();

}  // namespace velmora::desk
