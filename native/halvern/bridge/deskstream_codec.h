// File: halvern/bridge/deskstream_codec.h
//
// The codec every viewer of a host decodes: the spelling of codec names,
// the host's vote among its viewers, the viewer's announced list, and the
// RTP packetizer and depacketizer of each codec.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtp/payload.h"

namespace halvern::bridge {

// "h264", "hevc" or "" (after trimming and lowering: "h264", "avc" and
// "h.264"; "h265", "hevc" and "h.265").
std::string deskNormalizeCodec(std::string_view codec);
std::set<std::string> deskCodecSet(const std::vector<std::string>& codecs);

struct deskViewerCodecCaps {
  std::vector<std::string> Decode;
  std::string Prefer;
};

// The codec all viewers can decode and the host encode, by the viewers'
// preferences; a tie goes to the codec voted for first.
std::string deskNegotiateCodec(const std::vector<std::string>& encode, const std::vector<deskViewerCodecCaps>& viewers);

// The host's choice when a viewer joins (the joining one last in
// `viewers`). Once a viewer has pulled the host from HEVC to H.264 it stays
// there (`downgraded`) until the last session closes.
struct deskCodecChoice {
  std::string codec;
  bool change = false;
};
deskCodecChoice deskChooseHostCodec(const std::vector<std::string>& encode, std::string_view current,
                                    const std::vector<deskViewerCodecCaps>& viewers, bool* downgraded);

// What a viewer announces from its sink's capabilities document: "h264"
// always and first, "hevc" when the sink decodes it; `problem` tells why a
// document was not used.
std::vector<std::string> deskLocalDecodeCodecs(std::string_view caps_json, std::string* problem);

inline constexpr uint32_t kDeskVideoClockHz = 90'000;

rtp::Codec deskRTPCodec(std::string_view codec);
uint8_t deskPayloadType(std::string_view codec);
// A session's packetizer for the codec, numbering on with `seq`.
std::shared_ptr<const rtp::Packetizer> newDeskPacketizer(std::string_view codec, uint32_t session_id,
                                                         std::shared_ptr<rtp::Sequencer> seq);
std::unique_ptr<rtp::Depacketizer> newDeskDepacketizer(std::string_view codec);

}  // namespace halvern::bridge
