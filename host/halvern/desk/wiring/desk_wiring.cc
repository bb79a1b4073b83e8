#include "host/halvern/desk/wiring/desk_wiring.h"

#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_capturer.h"
#include "host/halvern/desk/audio/audio_sink.h"
#include "host/halvern/desk/audio/capi_audio.h"
#include "host/halvern/desk/audio/pulse_output.h"
#include "host/halvern/desk/audio/pulse_source.h"
#include "host/halvern/desk/capture/capi_capturer.h"
#include "host/halvern/desk/capture/desk_capturer.h"
#include "host/halvern/desk/capture/display_server.h"
#include "host/halvern/desk/capture/mutter_screen.h"
#include "host/halvern/desk/capture/x11_screen.h"
#include "host/halvern/desk/clipboard/capi_clipboard.h"
#include "host/halvern/desk/clipboard/desk_clipboard.h"
#include "host/halvern/desk/clipboard/local_clipboard_image.h"
#include "host/halvern/desk/clipboard/mutter_clipboard.h"
#include "host/halvern/desk/input/capi_injector.h"
#include "host/halvern/desk/input/mutter_input.h"
#include "host/halvern/desk/render/capi_sink.h"
#include "host/halvern/desk/render/stream_sink.h"

namespace velmora::desk {

using halvern::MutexLock;

// Where the capturers' reports and the capture origin go.
struct DeskWiring::Forwarder {
  halvern::Mutex mu;
  core::BridgeApi* bridge HV_GUARDED_BY(mu) = nullptr;
  std::weak_ptr<DeskInputInjector> injector;  // set once, before any capture

  template <typename F>
  void ToBridge(F report) {
    MutexLock l(mu);
    if (bridge != nullptr) report(*bridge);
  }
};

namespace {

// On a Wayland session the compositor captures, injects and holds the
// clipboard; only GNOME's own interfaces are spoken so far, so another
// compositor keeps the X11 path, which reaches its XWayland windows alone.
void WithWaylandDefaults(DeskWiringOptions& o) {
  if ((o.open_screen && o.open_injector && o.open_host_clipboard) ||
      DisplayServerOfEnvironment() != DisplayServer::kWayland) {
    return;
  }
  auto desk = MutterDesk::Connect();
  if (!desk) {
    o.logf("desk: Wayland session without GNOME's screen cast (%s): only X11 windows can be shared",
           desk.error().Message());
    return;
  }
  if (!o.open_screen) o.open_screen = (*desk)->Opener();
  if (!o.open_injector) {
    o.open_injector = [desk = *desk, logf = o.logf] {
      return DeskInputInjector::New(std::make_unique<MutterInput>(desk), logf);
    };
  }
  if (!o.open_host_clipboard) {
    o.open_host_clipboard = [desk = *desk]() -> std::shared_ptr<HostClipboard> {
      return std::make_shared<MutterClipboard>(desk);
    };
  }
}

DeskWiringOptions WithDesktopDefaults(DeskWiringOptions o) {
  WithWaylandDefaults(o);
  if (!o.open_screen) o.open_screen = OpenX11Screen;
  if (!o.open_injector) {
    o.open_injector = [logf = o.logf]() -> std::unique_ptr<DeskInputInjector> {
      std::string why;
      std::unique_ptr<DeskInputInjector> injector = DeskInputInjector::New(logf, &why);
      if (!injector) logf("desk: no input injection: %s", why);
      return injector;
    };
  }
  if (!o.open_audio_output) o.open_audio_output = [] { return std::make_unique<PulseOutput>(); };
  if (!o.open_audio_input) o.open_audio_input = [] { return std::make_unique<PulseSource>(); };
  if (o.clipboard_cache_dir.empty()) o.clipboard_cache_dir = DefaultClipboardCacheDir();
  return o;
}

std::string AudioDumpDir() {
  std::error_code ec;
  return (std::filesystem::temp_directory_path(ec) / "velmora-desk-audio").string();
}

}  // namespace

std::shared_ptr<DeskWiring> DeskWiring::New(DeskWiringOptions options) {
  return std::shared_ptr<DeskWiring>(
      new DeskWiring(WithDesktopDefaults(std::move(options)), std::make_shared<Forwarder>()));
}

DeskWiring::DeskWiring(DeskWiringOptions o, std::shared_ptr<Forwarder> forward)
    : logf_(o.logf), forward_(std::move(forward)) {
  CapturerCallbacks callbacks{
      .on_frame =
          [f = forward_](std::span<const uint8_t> frame, const std::string& meta) {
            f->ToBridge([&](core::BridgeApi& b) { b.OnDeskFrame(frame, meta); });
          },
      .on_cursor =
          [f = forward_](std::span<const uint8_t> pixels, const std::string& meta) {
            f->ToBridge([&](core::BridgeApi& b) { b.OnDeskCursor(pixels, meta); });
          },
      .on_capture_origin =
          [f = forward_](double x, double y) {
            if (std::shared_ptr<DeskInputInjector> injector = f->injector.lock()) injector->SetCaptureOrigin(x, y);
          },
      .on_log = [logf = o.logf](const std::string& line) { logf("%s", line); },
  };
  capturer_ = std::make_shared<DeskCapturer>(CapturerOptions{o.open_screen, nullptr, true}, std::move(callbacks));
  injector_ = o.open_injector();
  forward_->injector = injector_;
  clipboard_ = std::make_shared<DeskClipboard>([main = o.main](std::function<void()> fn, halvern::Duration timeout) {
    return main->RunOnMainSync(std::move(fn), timeout);
  });
  host_clipboard_ = o.open_host_clipboard ? o.open_host_clipboard() : clipboard_;
  sink_ = std::make_shared<DeskStreamSink>(o.clock, o.logf);
  audio_sink_ = std::make_shared<DeskAudioSink>(DeskAudioSink::Options{
      .output = o.open_audio_output(), .clock = o.clock, .logf = o.logf, .dump_dir = AudioDumpDir()});
  audio_capturer_ = std::make_shared<DeskAudioCapturer>(
      o.open_audio_input, [f = forward_](std::span<const uint8_t> packet, const std::string& meta) {
        f->ToBridge([&](core::BridgeApi& b) { b.OnDeskAudio(packet, meta); });
      });
  clipboard_image_ = std::make_unique<LocalClipboardImage>(*clipboard_, o.clipboard_cache_dir);
}

DeskWiring::~DeskWiring() { UnwireBridge(); }

void DeskWiring::WireBridge(core::BridgeApi& bridge) {
  {
    MutexLock l(forward_->mu);
    forward_->bridge = &bridge;
  }
  bridge.SetDeskCapturer(MakeCapturerTable(capturer_));
  if (injector_) bridge.SetDeskHIDInjector(DeskHIDInjectorTable(injector_));
  bridge.SetDeskClipboard(DeskClipboardTable(host_clipboard_));
  bridge.SetDeskStreamSink(DeskStreamSinkTable(sink_));
  bridge.SetDeskAudioSink(DeskAudioSinkTable(audio_sink_));
  // Without an audio server the capturer's start fails and the bridge
  // streams video alone.
  bridge.SetDeskAudioCapturer(DeskAudioCapturerTable(audio_capturer_));
}

void DeskWiring::UnwireBridge() {
  MutexLock l(forward_->mu);
  forward_->bridge = nullptr;
}

std::optional<int64_t> DeskWiring::EngineTokenOfSession(int32_t session) { return sink_->EngineToken(session); }

void DeskWiring::AttachEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry) {
  sink_->AttachEngine(token, std::move(registry));
}

std::vector<int32_t> DeskWiring::DetachEngine(int64_t token) { return sink_->DetachEngine(token); }

void DeskWiring::CloseRenderer(int32_t session) { sink_->CloseRenderer(session); }

void DeskWiring::CloseAudioSession(int32_t session) { audio_sink_->CloseSession(session); }

std::optional<std::vector<uint8_t>> DeskWiring::GrabPng(int32_t session) { return sink_->GrabPng(session); }

std::optional<core::ClipboardImageFile> DeskWiring::ReadClipboardImage() {
  std::optional<ClipboardImageFile> file = clipboard_image_->Read();
  if (!file) return std::nullopt;
  return core::ClipboardImageFile{file->path, file->hash};
}

bool DeskWiring::SetClipboardImage(const std::string& path) { return clipboard_image_->Set(path); }

}  // namespace velmora::desk
