#include "halvern/bridge/deskstream_iface.h"

#include "halvern/bridge/bridge.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCaptureConfigFields = wire::Fields(HV_WIRE_FIELD(deskCaptureConfig, MaxFPS),
                                                       HV_WIRE_FIELD(deskCaptureConfig, InitialBitrate),
                                                       HV_WIRE_FIELD(deskCaptureConfig, Codec),
                                                       HV_WIRE_FIELD(deskCaptureConfig, DisplayID));
HV_WIRE_DEFINE(deskCaptureConfig, kDeskCaptureConfigFields)

constexpr auto kDeskCapturerInfoFields = wire::Fields(
    HV_WIRE_FIELD(deskCapturerInfo, Width), HV_WIRE_FIELD(deskCapturerInfo, Height),
    HV_WIRE_FIELD(deskCapturerInfo, NativeWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCapturerInfo, NativeHeight, wire::kOmitEmpty), HV_WIRE_FIELD(deskCapturerInfo, Codec),
    HV_WIRE_FIELD(deskCapturerInfo, EncodeCodecs, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCapturerInfo, ScaleFactor, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCapturerInfo, PointWidth, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCapturerInfo, PointHeight, wire::kOmitEmpty), HV_WIRE_FIELD(deskCapturerInfo, LTR),
    HV_WIRE_FIELD(deskCapturerInfo, HostSvc, wire::kOmitEmpty), HV_WIRE_FIELD(deskCapturerInfo, DisplayID),
    HV_WIRE_FIELD(deskCapturerInfo, CaptureSource, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCapturerInfo, HDR, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCapturerInfo, kDeskCapturerInfoFields)

constexpr auto kDeskDisplayInfoFields =
    wire::Fields(HV_WIRE_FIELD(deskDisplayInfo, id), HV_WIRE_FIELD(deskDisplayInfo, name),
                 HV_WIRE_FIELD(deskDisplayInfo, width), HV_WIRE_FIELD(deskDisplayInfo, height),
                 HV_WIRE_FIELD(deskDisplayInfo, primary));
HV_WIRE_DEFINE(deskDisplayInfo, kDeskDisplayInfoFields)

constexpr auto kDeskSinkCapsFields = wire::Fields(HV_WIRE_FIELD(deskSinkCaps, decodeCodecs, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskSinkCaps, kDeskSinkCapsFields)

constexpr auto kDeskAudioCaptureConfigFields = wire::Fields(HV_WIRE_FIELD(deskAudioCaptureConfig, sampleRate),
                                                            HV_WIRE_FIELD(deskAudioCaptureConfig, channels),
                                                            HV_WIRE_FIELD(deskAudioCaptureConfig, bitrate));
HV_WIRE_DEFINE(deskAudioCaptureConfig, kDeskAudioCaptureConfigFields)

// Each setter swaps the reference under the bridge mutex; the replaced
// object, left in the parameter, is released after the mutex.
void Bridge::SetDeskCapturer(std::shared_ptr<DeskCapturer> c) {
  {
    MutexLock l(mu_);
    desk_capturer_.swap(c);
  }
  // A host the user switched on before a capturer existed starts now.
  goArmDeskHost();
}
void Bridge::SetDeskHIDInjector(std::shared_ptr<DeskHIDInjector> v) {
  MutexLock l(mu_);
  desk_hid_.swap(v);
}
void Bridge::SetDeskClipboard(std::shared_ptr<DeskClipboard> v) {
  MutexLock l(mu_);
  desk_clipboard_.swap(v);
}
void Bridge::SetDeskDragExtractor(std::shared_ptr<DeskDragExtractor> v) {
  MutexLock l(mu_);
  desk_drag_.swap(v);
}
void Bridge::SetDeskStreamSink(std::shared_ptr<DeskStreamSink> v) {
  MutexLock l(mu_);
  desk_sink_.swap(v);
}
void Bridge::SetDeskAudioCapturer(std::shared_ptr<DeskAudioCapturer> v) {
  MutexLock l(mu_);
  desk_audio_capturer_.swap(v);
}
void Bridge::SetDeskAudioSink(std::shared_ptr<DeskAudioSink> v) {
  MutexLock l(mu_);
  desk_audio_sink_.swap(v);
}
void Bridge::SetDeskLocalDrag(std::shared_ptr<DeskLocalDrag> v) {
  MutexLock l(mu_);
  desk_local_drag_.swap(v);
}
void Bridge::SetDeskViewersListener(std::shared_ptr<DeskViewersListener> v) {
  MutexLock l(mu_);
  desk_viewers_listener_.swap(v);
}
void Bridge::SetCursorListener(std::shared_ptr<CursorListener> v) {
  MutexLock l(mu_);
  cursor_listener_.swap(v);
}

DeskRegistrations Bridge::DeskRegistrationsForTest() {
  MutexLock l(mu_);
  return {desk_capturer_,  desk_hid_,        desk_clipboard_,  desk_drag_,           desk_sink_,
          desk_audio_capturer_, desk_audio_sink_, desk_local_drag_, desk_viewers_listener_, cursor_listener_};
}

}  // namespace halvern::bridge
