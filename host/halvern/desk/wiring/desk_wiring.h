// File: host/halvern/desk/wiring/desk_wiring.h
//
// `DeskWiring`: the process's six desk media objects, made once in the
// order capturer, input injector, clipboard, stream sink, audio sink, audio
// capturer, and kept for the life of the process. Wiring a bridge points
// the capturers' reports at it (held only until the next wiring or
// `UnwireBridge`) and hands it every object; the app host's operations on
// window engines and viewer sessions go to the sinks.
//
// The capturers report from their own threads through a forwarder that
// outlives this object while the bridge still holds a capturer; the
// forwarder's lock is held across one report, so that once `UnwireBridge`
// returns no report reaches the old bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/channel/main_queue.h"
#include "host/halvern/desk_media.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

// The objects' own headers stay out of this one: some name members as Qt's
// keywords do, and this one is included beside Qt's.
namespace velmora::desk {

class AudioInput;
class AudioOutput;
class DeskAudioCapturer;
class DeskAudioSink;
class DeskCapturer;
class DeskClipboard;
class DeskInputInjector;
class DeskStreamSink;
class HostClipboard;
class LocalClipboardImage;
class Screen;

struct DeskWiringOptions {
  std::shared_ptr<channel::MainQueue> main;  // the GUI thread's, for the clipboard
  std::shared_ptr<halvern::qvtime::Clock> clock;
  halvern::logger::Logf logf;
  // Each unset one takes the desktop's: X11 on $DISPLAY, PulseAudio, the
  // user's cache folder.
  std::function<halvern::Result<std::unique_ptr<Screen>>()> open_screen;
  std::function<std::unique_ptr<DeskInputInjector>()> open_injector;
  // The clipboard the bridge syncs; unset: Qt's (the desktop's on X11).
  std::function<std::shared_ptr<HostClipboard>()> open_host_clipboard;
  std::function<std::unique_ptr<AudioOutput>()> open_audio_output;
  std::function<std::unique_ptr<AudioInput>()> open_audio_input;
  std::string clipboard_cache_dir;
};

class DeskWiring final : public core::DeskMedia {
 public:
  // On the GUI thread, once the application exists.
  static std::shared_ptr<DeskWiring> New(DeskWiringOptions options);
  ~DeskWiring() override;

  void WireBridge(core::BridgeApi& bridge) override;
  // Waits for a report in flight.
  void UnwireBridge() override;

  std::optional<int64_t> EngineTokenOfSession(int32_t session) override;
  void AttachEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry) override;
  std::vector<int32_t> DetachEngine(int64_t token) override;
  void CloseRenderer(int32_t session) override;
  void CloseAudioSession(int32_t session) override;
  std::optional<std::vector<uint8_t>> GrabPng(int32_t session) override;
  std::optional<core::ClipboardImageFile> ReadClipboardImage() override;
  bool SetClipboardImage(const std::string& path) override;

  DeskCapturer& capturer() { return *capturer_; }
  DeskStreamSink& stream_sink() { return *sink_; }
  DeskAudioSink& audio_sink() { return *audio_sink_; }
  DeskClipboard& clipboard() { return *clipboard_; }

 private:
  struct Forwarder;
  DeskWiring(DeskWiringOptions options, std::shared_ptr<Forwarder> forward);

  const halvern::logger::Logf logf_;
  const std::shared_ptr<Forwarder> forward_;
  std::shared_ptr<DeskCapturer> capturer_;
  std::shared_ptr<DeskInputInjector> injector_;  // null without a display
  std::shared_ptr<DeskClipboard> clipboard_;  // Qt's, for the viewer's image sync
  std::shared_ptr<HostClipboard> host_clipboard_;  // the one the bridge syncs
  std::shared_ptr<DeskStreamSink> sink_;
  std::shared_ptr<DeskAudioSink> audio_sink_;
  std::shared_ptr<DeskAudioCapturer> audio_capturer_;
  std::unique_ptr<LocalClipboardImage> clipboard_image_;
};

}  // namespace velmora::desk
