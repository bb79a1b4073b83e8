// File: logtail/taps.h
//
// Process-wide switches of every Logger: taps that see each record as it is
// built, and the one-way switch that turns storing and upload off.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/chan.h"

namespace halvern::logtail {

// Offers every record built from now on by any Logger to `tap`, without
// waiting: a full queue misses that record. Taps see records even while
// uploads are off. The returned function unregisters the tap.
std::function<void()> RegisterLogTap(Chan<std::string> tap);

// Turns off storing and uploading for every Logger of the process, for good.
void Disable();

// Whether Disable was called.
bool IsDisabled();

// Offers one record to the taps.
void TapSend(std::string_view record);

}  // namespace halvern::logtail
