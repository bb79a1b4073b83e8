// File: util/httphdr/httphdr.h
//
// The HTTP "Range" header of RFC 9110 section 14.2, byte ranges only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::httphdr {

// Length above 0: Start to Start+Length-1; 0: from Start to the end; below 0:
// the last -Length bytes (Start is then 0).
struct Range {
  int64_t Start = 0;
  int64_t Length = 0;
  bool operator==(const Range&) const = default;
};

// (ranges, ok). Not ok for another unit than exactly "bytes", an element that
// is no range (the empty one included) or no range at all.
std::pair<std::vector<Range>, bool> ParseRange(std::string_view hdr);

// ("bytes=..." , ok). Not ok for an empty list, a negative Start, or a suffix
// range with a Start other than 0.
std::pair<std::string, bool> FormatRange(const std::vector<Range>& ranges);

}  // namespace halvern::httphdr
