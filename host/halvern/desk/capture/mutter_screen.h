// File: host/halvern/desk/capture/mutter_screen.h
//
// `MutterDesk`: the desk host's way into a GNOME Wayland session. Its
// screens share one `MutterRecording` (a Mutter session and its PipeWire
// stream) of the monitor the capturer chose: the capture thread's screen
// starts one at its first look at a monitor and holds it, the pointer
// thread's screen reads the pointer of the one in use, and the input back
// end sends through the same session. A recording ends when the screen
// holding it goes, so a capture that stops or stalls lets go of Mutter's
// session and a new screen starts a new one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "host/halvern/desk/capture/mutter_session.h"
#include "host/halvern/desk/capture/pipewire_stream.h"
#include "host/halvern/desk/capture/screen.h"
#include "host/halvern/desk/capture/session_bus.h"

namespace velmora::desk {

class MutterRecording {
 public:
  static halvern::Result<std::shared_ptr<MutterRecording>> Start(std::shared_ptr<SessionBus> bus,
                                                                 const Monitor& monitor);
  MutterSession& session() { return *session_; }
  PipeWireStream& stream() { return *stream_; }
  const Monitor& monitor() const { return monitor_; }
  // Why the recording is over, once Mutter closed it or the stream ended.
  std::optional<std::string> Broken();

 private:
  MutterRecording(std::unique_ptr<MutterSession> session, std::unique_ptr<PipeWireStream> stream, Monitor monitor)
      : session_(std::move(session)), stream_(std::move(stream)), monitor_(std::move(monitor)) {}

  // The stream goes first: it reads the node the session keeps.
  std::unique_ptr<MutterSession> session_;
  std::unique_ptr<PipeWireStream> stream_;
  const Monitor monitor_;
};

class MutterDesk : public std::enable_shared_from_this<MutterDesk> {
 public:
  // An error unless the session bus is reachable and Mutter offers both
  // its screen-cast and remote-desktop interfaces there.
  static halvern::Result<std::shared_ptr<MutterDesk>> Connect();

  // Opens screens on this desk.
  ScreenOpener Opener();
  // The recording in use; null when nothing records.
  std::shared_ptr<MutterRecording> Active() HV_EXCLUDES(mu_);
  // Starts recording monitor; it becomes the one in use.
  halvern::Result<std::shared_ptr<MutterRecording>> Record(const Monitor& monitor) HV_EXCLUDES(mu_);
  SessionBus& bus() { return *bus_; }

 private:
  explicit MutterDesk(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

  const std::shared_ptr<SessionBus> bus_;
  halvern::Mutex mu_;
  std::weak_ptr<MutterRecording> active_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::desk
