// File: logpolicy/mkdir_all.h
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace halvern::logpolicy {

// Creates dir and any missing parents with mode (less the umask); existing
// directories keep their mode.
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace halvern::logpolicy
