// File: host/halvern/desk/audio/capi_audio.h
//
// The bridge's C tables for the desk audio objects: the host's capturer
// and the viewer's sink. Each table holds one reference to its object until
// the bridge releases it.
#pragma once

#include <memory>

#include "halvern/bridge/capi/halvern_desk.h"
#include "host/halvern/desk/audio/audio_capturer.h"
#include "host/halvern/desk/audio/audio_sink.h"

namespace velmora::desk {

HalvernDeskAudioCapturer DeskAudioCapturerTable(std::shared_ptr<DeskAudioCapturer> capturer);
HalvernDeskAudioSink DeskAudioSinkTable(std::shared_ptr<DeskAudioSink> sink);

}  // namespace velmora::desk
