// File: paths/statedir.h
//
// Creating the engine's state directory. A directory named "corvane" holds
// keys and is forced to mode 0700 even when it already existed with a wider one.
#pragma once

#include <string>

#include "base/error.h"

namespace halvern::paths {

// Creates dir and its parents with mode 0700, then tightens a "corvane"
// directory to exactly 0700.
Error MkStateDir(const std::string& dir);

}  // namespace halvern::paths
