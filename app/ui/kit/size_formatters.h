// File: app/ui/kit/size_formatters.h
//
// Byte counts and transfer rates as short texts in steps of 1024: a number,
// a blank and a unit. The numbers use "." whatever the language, like the
// rest of the UI's figures.
//
//   formatBytes(1536)                       // "1.5 KB"
//   formatRateValue(2048) + "/s"            // "2.0 KB/s"
#pragma once

#include <QString>
#include <cstdint>

namespace velmora::kit {

// Below 1024 (negative counts too) in "B"; else in "KB" .. "TB" with one
// decimal below 100 and none from 100 up. Counts beyond the terabyte range
// stay in "TB".
QString formatBytes(int64_t bytes);

// Bytes per second without the "/s": "0 B" up to 0, "B" (one decimal below
// 10), "KB" and "MB" with one decimal, "GB" with two.
QString formatRateValue(double bytes_per_second);

}  // namespace velmora::kit
