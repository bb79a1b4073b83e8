// File: base/percent.h
//
// Percent-escape decoding, shared by URL paths, file URIs and shell-reported
// working directories: one strict reading so no caller accepts a malformed
// escape another would refuse.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern {

// %XX escapes decoded (either case); everything else kept as is, "+" too.
// A "%" without two hex digits after it is an error naming the escape.
Result<std::string> PercentDecode(std::string_view s);

}  // namespace halvern
