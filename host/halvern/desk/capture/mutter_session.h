// File: host/halvern/desk/capture/mutter_session.h
//
// `MutterSession`: one of GNOME Mutter's remote-desktop sessions with a
// screen-cast session beside it, recording one monitor with the pointer as
// stream metadata (never drawn into the pictures), over the session bus.
// Mutter ends a session with the bus connection that made it, so the
// connection is held for as long as the session lives; the destructor stops
// it. Input goes through the session's own calls, pointer positions in the
// recorded monitor's pixels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/halvern/desk/capture/screen.h"
#include "host/halvern/desk/capture/session_bus.h"

namespace velmora::desk {

inline constexpr const char* kMutterScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kMutterRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";

// The monitors of Mutter's current layout (DisplayConfig), named by
// connector, with identifiers made from the connector so they stay the
// same across sessions; the primary one is marked.
halvern::Result<std::vector<Monitor>> MutterMonitors(SessionBus& bus);

// A display identifier of a connector name: positive, never 0.
int64_t ConnectorDisplayId(const std::string& connector);

class MutterSession {
 public:
  // Records the monitor named by connector and starts the session; answers
  // once Mutter named the stream's PipeWire node.
  static halvern::Result<std::unique_ptr<MutterSession>> Start(std::shared_ptr<SessionBus> bus,
                                                               const std::string& connector);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  uint32_t node() const { return node_; }
  // For the session's further interfaces (the clipboard).
  const std::shared_ptr<SessionBus>& bus() const { return bus_; }
  const std::string& path() const { return session_path_; }
  // True once Mutter closed the session (it went away, or a monitor did).
  bool Closed() const { return closed_.load(); }

  halvern::Error KeyboardKeycode(uint32_t evdev, bool down);
  halvern::Error KeyboardKeysym(uint32_t keysym, bool down);
  // In the recorded monitor's pixels.
  halvern::Error PointerMotionAbsolute(double x, double y);
  halvern::Error PointerMotionRelative(double dx, double dy);
  halvern::Error PointerButton(int32_t evdev_button, bool down);
  // axis 0 vertical, 1 horizontal; positive steps go down or right.
  halvern::Error PointerAxisDiscrete(uint32_t axis, int32_t steps);

 private:
  MutterSession(std::shared_ptr<SessionBus> bus, std::string session_path);
  halvern::Error Notify(const char* member, const BusFill& fill);

  const std::shared_ptr<SessionBus> bus_;
  const std::string session_path_;  // the remote-desktop session
  std::string stream_path_;
  uint32_t node_ = 0;
  std::atomic<bool> closed_{false};
  std::unique_ptr<SessionBus::Subscription> closed_watch_;
  std::unique_ptr<SessionBus::Subscription> gone_watch_;
};

}  // namespace velmora::desk
