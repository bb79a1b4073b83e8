// File: net/netio/mkdir_all.h
//
// Creating a directory with its missing parents ("mkdir -p").
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace halvern::netio {

// Creates dir and any missing parents with mode (less the umask); existing
// directories keep their mode. Something other than a directory in the way
// is an error: "mkdir <path>: not a directory". Errors from the system are
// OSErrors naming the level that failed.
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace halvern::netio
