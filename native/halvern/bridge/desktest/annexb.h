// File: halvern/bridge/desktest/annexb.h
//
// The NAL unit types of an H.264 Annex B access unit, in stream order
// (7 SPS, 8 PPS, 5 IDR slice, 1 other slice, 6 SEI, 9 delimiter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvern::desktest {

inline std::vector<int> NalTypes(std::span<const uint8_t> au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

}  // namespace halvern::desktest
