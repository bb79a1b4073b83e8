// File: host/halvern/desk/render/nal_units.h
//
// The pure half of decoding a desk frame: splitting an Annex B frame into
// NAL units, sorting them into parameter sets and slices by codec, and the
// Annex B packet the decoder is fed (parameter sets, then slices; SEI,
// delimiters and the rest dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::desk {

using Bytes = std::vector<uint8_t>;
using Unit = std::span<const uint8_t>;

// The units between start codes (00 00 01 or 00 00 00 01), in order, as
// views into `frame`. Bytes before the first start code are ignored, two
// adjacent start codes give no empty unit, and a frame without a start code
// gives none.
std::vector<Unit> SplitAnnexB(std::span<const uint8_t> frame);

// What one frame carries. A parameter set carried twice counts once, the
// last one.
struct FrameUnits {
  std::optional<Bytes> vps;  // HEVC only
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  std::vector<Unit> slices;  // views into the frame

  // SPS and PPS, and for HEVC a VPS.
  bool HasCompleteParameterSets(bool hevc) const { return sps && pps && (!hevc || vps); }
};

// Sorts units by their NAL type. H.264: 1..5 slices, 7 SPS, 8 PPS; HEVC:
// 0..31 slices, 32 VPS, 33 SPS, 34 PPS, units under 2 bytes ignored.
// Everything else (SEI, delimiters, fillers) is dropped.
FrameUnits ClassifyUnits(const std::vector<Unit>& units, bool hevc);

// The frame's parameter sets and slices, each after 00 00 00 01.
Bytes DecoderPacket(const FrameUnits& frame);

// The parameter sets alone, each after 00 00 00 01: the decoder's extradata.
Bytes ParameterSetPacket(const std::optional<Bytes>& vps, const Bytes& sps, const Bytes& pps);

}  // namespace velmora::desk
