// File: host/halvern/desk/render/sps_size.h
//
// The coded picture size an H.264 or HEVC sequence parameter set announces,
// read before any decoder is built: a peer's SPS alone would otherwise size
// the decoder's allocations. Only the fields up to the size are read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velmora::desk {

struct PictureSize {
  int64_t width = 0;
  int64_t height = 0;
};

// The size of an SPS NAL unit (header byte(s) included, emulation
// prevention bytes still in); none when it is cut short or malformed.
std::optional<PictureSize> SpsPictureSize(std::span<const uint8_t> sps, bool hevc);

}  // namespace velmora::desk
