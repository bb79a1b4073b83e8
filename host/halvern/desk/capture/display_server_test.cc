/*
 * Checks, as a table, which display server each pair of session type and Wayland socket name
 * selects, passing both in directly so that the environment of the test run plays no part.
 */
#include "host/halvern/desk/capture/display_server.h"

#include <gtest/gtest.h>

namespace velmora::desk {
namespace {

TEST(DisplayServer, SessionTypeFirstThenTheWaylandSocket) {
  struct Case {
    const char* type;
    const char* wayland;
    DisplayServer want;
  } cases[] = {
      {"wayland", nullptr, DisplayServer::kWayland},
      {"wayland", "", DisplayServer::kWayland},
      {"x11", "wayland-0", DisplayServer::kX11},  // the session type wins over a stray socket
      {nullptr, "wayland-0", DisplayServer::kWayland},
      {"tty", "wayland-1", DisplayServer::kWayland},
      {"", "", DisplayServer::kX11},
      {nullptr, nullptr, DisplayServer::kX11},
      {"mir", nullptr, DisplayServer::kX11},
  };
  for (const Case& c : cases) {
    // The message prints "(unset)" for null, which tells it from an empty string.
    EXPECT_EQ(DetectDisplayServer(c.type, c.wayland), c.want)
        << (c.type ? c.type : "(unset)") << " / " << (c.wayland ? c.wayland : "(unset)");
  }
}

}  // namespace
}  // namespace velmora::desk
