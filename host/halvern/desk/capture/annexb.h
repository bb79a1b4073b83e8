// File: host/halvern/desk/capture/annexb.h
//
// Frames reach the bridge as an Annex B byte stream (each NAL unit after
// 00 00 00 01), parameter sets in front of key frames. libx264 already
// writes that form; these turn the output of length-prefixed encoders into it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::desk {

using Bytes = std::vector<uint8_t>;

// Length-prefixed units (4-byte big-endian lengths) to start-code form.
// Bytes whose first length is below 2 or past the end are taken to be in
// start-code form already and come back unchanged; a unit whose length runs
// past the end, and everything after it, is dropped.
Bytes ToAnnexB(std::span<const uint8_t> in);

// Each non-empty parameter set after a start code, in order.
Bytes ParameterSetNALs(const std::vector<Bytes>& sets);

}  // namespace velmora::desk
