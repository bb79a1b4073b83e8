// File: types/logger/lines.h
//
// `AsLines`: a Logf handed to components below the engine that take plain
// formatted lines (the accept loop, the SSH server).
#pragma once

#include <functional>
#include <string_view>

#include "types/logger/logger.h"

namespace halvern::logger {

// Each line handed over is logged through logf as is.
std::function<void(std::string_view line)> AsLines(Logf logf);

}  // namespace halvern::logger
