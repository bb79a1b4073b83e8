#include "halvern/bridge/deskstream_iface.h"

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
}  // namespace halvern::bridge
