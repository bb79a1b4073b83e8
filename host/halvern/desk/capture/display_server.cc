#include "host/halvern/desk/capture/display_server.h"

#include <cstdlib>
#include <string_view>

namespace velmora::desk {

DisplayServer DetectDisplayServer(const char* session_type, const char* wayland_display) {
  std::string_view type = session_type ? session_type : "";
  if (type == "wayland") return DisplayServer::kWayland;
  if (type == "x11") return DisplayServer::kX11;
  // "tty", "unspecified" or nothing: a compositor the session was started in still names its socket.
  return wayland_display && *wayland_display ? DisplayServer::kWayland : DisplayServer::kX11;
}

DisplayServer DisplayServerOfEnvironment() {
  return DetectDisplayServer(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace velmora::desk
