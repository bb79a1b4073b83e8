// File: logtail/level.h
//
// Verbosity markers of log lines, as the log uploader reads them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halvern::logtail {

// The verbosity level of one log line and the bytes to upload:
//   - a line that begins with "{" or holds no "[v": level 0, unchanged;
//   - a line holding "[v1] " (else "[v2] "): level 1 (2), every such marker
//     removed;
//   - a line holding "[v", a zero byte, "JSON]" and a decimal digit: that
//     digit's level, and only the text after the digit (the JSON record).
std::pair<int, std::string> parseAndRemoveLogLevel(std::string_view line);

}  // namespace halvern::logtail
