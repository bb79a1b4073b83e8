// File: host/halvern/desk_media.h
//
// `DeskMedia`: the process's desk media objects as the engine core and the
// channel methods reach them (the screen and audio capturers, the input
// injector, the clipboard, the stream and audio sinks; made in
// host/halvern/desk/wiring). The core hands them to each bridge it makes,
// asks the stream sink which window renders a viewer session, and keeps
// window engines and viewer sessions in step with both sinks.
//
// Every operation may be called from any thread but the GUI thread's
// clipboard ones, which run on it; none is called under a lock of the core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/halvern/bridge_api.h"

namespace velmora::texture {
class TextureRegistry;
}  // namespace velmora::texture

namespace velmora::core {

struct ClipboardImageFile {
  std::string path;
  std::string hash;
};

class DeskMedia {
 public:
  virtual ~DeskMedia() = default;

  // Binds the capturers' callbacks to bridge (held until the next wiring)
  // and hands it every object, each setter once.
  virtual void WireBridge(BridgeApi& bridge) = 0;
  // From its return no report reaches the bridge wired last (it is going).
  virtual void UnwireBridge() = 0;

  // The engine token of the window that renders the session; none when no
  // renderer draws it.
  virtual std::optional<int64_t> EngineTokenOfSession(int32_t session) = 0;
  // Records the window's texture registry under token (replacing one).
  virtual void AttachEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry) = 0;
  // Forgets the window and tears down its renderers; the ids of their sessions.
  virtual std::vector<int32_t> DetachEngine(int64_t token) = 0;
  virtual void CloseRenderer(int32_t session) = 0;
  // Empties the audio slot that plays the session, if one does.
  virtual void CloseAudioSession(int32_t session) = 0;
  // PNG of the session's newest decoded picture.
  virtual std::optional<std::vector<uint8_t>> GrabPng(int32_t session) = 0;

  // The image on this device's clipboard as a file, none without one; GUI thread.
  virtual std::optional<ClipboardImageFile> ReadClipboardImage() = 0;
  // Puts the image file on this device's clipboard; false (clipboard
  // unchanged) when it is no image we take. GUI thread.
  virtual bool SetClipboardImage(const std::string& path) = 0;
};

}  // namespace velmora::core
