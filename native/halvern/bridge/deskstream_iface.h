// File: halvern/bridge/deskstream_iface.h
//
// What desk streaming asks of the host application: one interface per role
// (screen capture and encoding, decoding and showing remote video, audio in
// and out, the clipboard, input injection, drag and drop, and the cursor and
// viewer-list listeners), and the JSON documents that cross them.
//
// The host registers one object per role with the bridge's Set... methods
// (bridge.h); the bridge holds it by shared_ptr until it is replaced, copies
// the reference under its mutex and calls it without any lock held. Several
// bridge tasks may call one object at the same time, so every implementation
// accepts concurrent calls. Byte spans handed to the host are valid only
// during the call; bytes and texts the host returns are the bridge's copies.
// No operation throws: a failure is an Error with a text.
//
// Operations are declared in slot order; the C interface (capi/halvern.h)
// presents each role as a struct of function pointers in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

// Switches the encoder's intra refresh. Not registered by itself: a capturer
// that offers it hands it out through DeskCapturer::IntraRefresh.
class DeskIntraRefreshSetter {
 public:
  virtual ~DeskIntraRefreshSetter() = default;
  virtual Error SetIntraRefresh(bool on) = 0;
};

// The host's screen capturer and video encoder. Encoded frames reach the
// bridge through Bridge::OnDeskFrame while capture runs.
class DeskCapturer {
 public:
  virtual ~DeskCapturer() = default;
  // A JSON list of deskDisplayInfo; an error or empty text counts as no list.
  virtual Result<std::string> ListDisplays() = 0;
  // The next encoded frame is a key frame.
  virtual Error RequestKeyframe() = 0;
  // A refresh from the long-term reference named by token (-1: none), or a
  // key frame; the next frame's metadata has "r" set either way.
  virtual Error RequestRefresh(int64_t token) = 0;
  virtual Error SetBitrate(int32_t bps) = 0;
  // "h264" or "hevc".
  virtual Error SetCodec(const std::string& codec) = 0;
  // true draws the pointer into the video; no error means later frames
  // follow the value, an error that the old one is kept.
  virtual Error SetCompositeCursor(bool on) = 0;
  virtual Error SetFrameRate(int32_t fps) = 0;
  virtual Error SetResolution(int32_t width, int32_t height, int32_t max_fps) = 0;
  // config: a deskCaptureConfig document; answers a deskCapturerInfo one.
  virtual Result<std::string> Start(const std::string& config) = 0;
  virtual Error Stop() = 0;

  // The intra-refresh switch when this capturer offers one, else null. The
  // pointer lives as long as the capturer.
  virtual DeskIntraRefreshSetter* IntraRefresh() { return nullptr; }
};

// The viewer's decoder and renderer.
class DeskStreamSink {
 public:
  virtual ~DeskStreamSink() = default;
  // A deskSinkCaps document.
  virtual Result<std::string> Capabilities() = 0;
  // welcome: the host's welcome with the viewer's engine token; answers the
  // viewer's init document ({"textureId":..}). An error: nothing was made.
  virtual Result<std::string> Start(const std::string& welcome) = 0;
  // Releases every session's decoder and texture.
  virtual Error Stop() = 0;
  // Whether the session's decoder took the frame (false: dropped).
  virtual Result<bool> SubmitFrame(int32_t session, std::span<const uint8_t> frame, const std::string& meta) = 0;
};

// The host's audio capturer and Opus encoder. Packets reach the bridge
// through Bridge::OnDeskAudio while capture runs.
class DeskAudioCapturer {
 public:
  virtual ~DeskAudioCapturer() = default;
  // Not called by the bridge.
  virtual Error SetBitrate(int32_t bps) = 0;
  // config: a deskAudioCaptureConfig document; the text is only logged.
  virtual Result<std::string> Start(const std::string& config) = 0;
  virtual Error Stop() = 0;
};

// The viewer's audio player.
class DeskAudioSink {
 public:
  virtual ~DeskAudioSink() = default;
  // params: the session's audio parameters.
  virtual Result<std::string> Start(const std::string& params) = 0;
  // The playback statistics of a session; empty for one it does not know.
  virtual std::string Stats(int32_t session) = 0;
  // Not called by the bridge.
  virtual Error Stop() = 0;
  virtual Error SubmitAudio(int32_t session, std::span<const uint8_t> packet, uint32_t seq, uint32_t rtp_ts) = 0;
};

// The local clipboard (used on host and viewer alike).
class DeskClipboard {
 public:
  virtual ~DeskClipboard() = default;
  // Changes whenever the clipboard changes (and before a setter returns).
  virtual int64_t ChangeToken() = 0;
  // PNG bytes; empty when there is no image.
  virtual Result<std::vector<uint8_t>> ReadImage() = 0;
  virtual Result<std::string> ReadText() = 0;
  virtual Error SetImage(std::span<const uint8_t> png) = 0;
  virtual Error SetText(const std::string& text) = 0;
};

// Injects one input message ("hid." type) exactly as received.
class DeskHIDInjector {
 public:
  virtual ~DeskHIDInjector() = default;
  virtual Error Inject(const std::string& msg) = 0;
};

// The files being dragged out of the host's desktop.
class DeskDragExtractor {
 public:
  virtual ~DeskDragExtractor() = default;
  virtual Result<std::string> ExtractDragFiles() = 0;
};

// Starts a local drag of files fetched from a host.
class DeskLocalDrag {
 public:
  virtual ~DeskLocalDrag() = default;
  virtual int64_t LocalDragFiles(const std::string& files) = 0;
};

// Receives each cursor document; called on a bridge task, which waits.
class CursorListener {
 public:
  virtual ~CursorListener() = default;
  virtual void OnCursor(const std::string& doc) = 0;
};

// Receives each viewer-list document; called on a bridge task, which waits.
class DeskViewersListener {
 public:
  virtual ~DeskViewersListener() = default;
  virtual void OnDeskViewers(const std::string& doc) = 0;
};

// The registered objects at one moment (any may be none).
struct DeskRegistrations {
  std::shared_ptr<DeskCapturer> capturer;
  std::shared_ptr<DeskHIDInjector> hid;
  std::shared_ptr<DeskClipboard> clipboard;
  std::shared_ptr<DeskDragExtractor> drag;
  std::shared_ptr<DeskStreamSink> sink;
  std::shared_ptr<DeskAudioCapturer> audio_capturer;
  std::shared_ptr<DeskAudioSink> audio_sink;
  std::shared_ptr<DeskLocalDrag> local_drag;
  std::shared_ptr<DeskViewersListener> viewers_listener;
  std::shared_ptr<CursorListener> cursor_listener;
};

// ---- documents ----

// The argument of DeskCapturer::Start (keys are the field names).
struct deskCaptureConfig {
  int64_t MaxFPS = 0;          // 1..120
  int64_t InitialBitrate = 0;  // bits per second, 540,000..6,000,000
  std::string Codec;           // "h264" or "hevc"
  int64_t DisplayID = 0;       // 0: the capturer's default display
};
HV_WIRE_DECLARE(deskCaptureConfig);

// The result of DeskCapturer::Start (keys are the field names; a missing
// key reads as zero).
struct deskCapturerInfo {
  int64_t Width = 0;  // encoded pixels; must be above 0
  int64_t Height = 0;
  int64_t NativeWidth = 0;
  int64_t NativeHeight = 0;
  std::string Codec;  // "h264" when absent
  wire::List<std::string> EncodeCodecs;
  double ScaleFactor = 0;  // pixels per point; 1 when absent or 0 or less
  int64_t PointWidth = 0;  // the input coordinate space; Width when absent
  int64_t PointHeight = 0;
  bool LTR = false;  // the encoder keeps long-term reference frames
  bool HostSvc = false;
  int64_t DisplayID = 0;
  std::string CaptureSource;
  bool HDR = false;
};
HV_WIRE_DECLARE(deskCapturerInfo);

// One display of DeskCapturer::ListDisplays.
struct deskDisplayInfo {
  int64_t id = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
};
HV_WIRE_DECLARE(deskDisplayInfo);

// The result of DeskStreamSink::Capabilities.
struct deskSinkCaps {
  wire::List<std::string> decodeCodecs;
};
HV_WIRE_DECLARE(deskSinkCaps);

// The argument of DeskAudioCapturer::Start.
struct deskAudioCaptureConfig {
  int64_t sampleRate = 48000;
  int64_t channels = 2;
  int64_t bitrate = 96000;
};
HV_WIRE_DECLARE(deskAudioCaptureConfig);

}  // namespace halvern::bridge
