// File: host/halvern/desk/capture/display_server.h
//
// Which display server the desk host's session runs on, from the session's
// environment: XDG_SESSION_TYPE when it says "wayland" or "x11", else a set
// WAYLAND_DISPLAY means Wayland. Everything else is taken for X11, as
// before there was a Wayland host.
#pragma once

namespace velmora::desk {

enum class DisplayServer { kX11, kWayland };

// Null arguments count as unset.
DisplayServer DetectDisplayServer(const char* session_type, const char* wayland_display);
DisplayServer DisplayServerOfEnvironment();

}  // namespace velmora::desk
